/*
 * Stores job postings and answers for them as JSON objects. Input passes through the field
 * helpers, which trim, limit and refuse values, before create or update binds it to SQL. Create
 * also compares the new posting with the stored ones and writes nothing if it finds a match.
 * Create, update and list build the postings they return through get_job_posting, so these share
 * one shape. Steps within a call are separate statements without a transaction, so their order
 * decides what a failure leaves behind.
 */
#include "db/postings/postings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/agents/access_requests.hpp"
#include "db/core/store_support.hpp"
#include "util/expected.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace db::postings {

namespace {
// Declared early because is_duplicate uses it above its definition, which sits next to the
// normalising helper.
bool same_posting_text(const std::optional<std::string>& a, const std::optional<std::string>& b);
}  // namespace

using util::Json;

namespace {

// Must hold the same words as the CHECK constraint on job_postings.status; a word added only here
// would pass parse_status and then fail on insert.
constexpr std::array<std::string_view, 6> kPostingStatuses = {"saved", "applied", "interviewing",
                                                             "offer", "rejected", "withdrawn"};
constexpr std::string_view kDuplicateMessage = "This posting is already saved; nothing was created.";
// The text limits are measured with util::char_count after trimming, not in bytes.
constexpr std::size_t kCompanyLimit = 200;
constexpr std::size_t kTitleLimit = 200;
constexpr std::size_t kUrlLimit = 1000;
constexpr std::size_t kTextLimit = 60000;
constexpr std::size_t kNotesLimit = 5000;
constexpr std::uint64_t kDefaultPageSize = 50;
constexpr std::uint64_t kMaxPageSize = 200;

// The bare std::unexpected converts to any DbResult, so functions with different result types can
// return it directly.
std::unexpected<DbError> refuse(std::string message) { return std::unexpected(DbError::query(std::move(message))); }

std::unexpected<DbError> no_posting(std::string_view id) {
  return refuse(fmt::format("no job posting with id '{}'", id));
}

// SQLite's own type codes, as reported by column_type.
constexpr int kSqliteText = 3;
constexpr int kSqliteNull = 5;

// A column that must be text, or text/NULL when `nullable`.
SqlResult<std::optional<std::string>> text_column(const Statement& row, int col, const char* name, bool nullable) {
  // SQLite lets a stored value differ in type from its column and converts it when read as text,
  // so the type is checked before the value is read.
  const int type = row.column_type(col);
  if (type == kSqliteNull && nullable) return std::nullopt;
  if (type != kSqliteText) {
    return std::unexpected(SqliteError{20 /* SQLITE_MISMATCH */, std::string("invalid column type for ") + name});
  }
  return row.column_text(col);
}

using TextRow = std::vector<std::optional<std::string>>;
enum class Column { Text, Nullable };

// The current row's columns as texts; nothing when a column is not text (or
// NULL where allowed), so the caller can skip the row.
std::optional<TextRow> text_row(const Statement& row, std::initializer_list<Column> columns) {
  TextRow out;
  int col = 0;
  for (Column kind : columns) {
    // Columns are matched by position, so the list must follow the SELECT order. A Text entry in
    // the result always holds a value, which is why callers dereference those without a check.
    auto value = text_column(row, col++, "column", kind == Column::Nullable);
    if (!value) return std::nullopt;
    out.push_back(std::move(*value));
  }
  return out;
}

// Steps through every row; `on_row` returns true to stop early.
template <typename OnRow>
DbResult<void> each_row(Statement& stmt, OnRow&& on_row) {
  while (true) {
    // A step that fails returns its error from here; on_row runs only while the statement stands
    // on a row.
    auto more = VTRY(stmt.step());
    if (!more || on_row()) return {};
  }
}

Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json save_result(std::string_view status, const std::optional<Json>& posting) {
  Json out = Json::object();
  out["status"] = status;
  if (status == "duplicate") out["message"] = kDuplicateMessage;
  out["posting"] = posting ? *posting : Json(nullptr);
  return out;
}

// Tells a missing key (null pointer) from a key that is present with a JSON null. Updates depend
// on this to leave a field alone or clear it.
const Json* member(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

// The fields the duplicate test compares. A posting not yet stored carries an empty id.
struct StoredPosting {
  std::string id, company, title;
  std::optional<std::string> url, text;
};

// An equal address is enough, whatever the other fields say. Otherwise company, title and text
// must all agree, and two missing texts agree: the same company and title without text is a
// duplicate even if the addresses differ.
bool is_duplicate(const StoredPosting& row, const StoredPosting& fresh) {
  if (row.url && fresh.url && util::to_lower(*row.url) == util::to_lower(*fresh.url)) return true;
  return util::equals_ascii_ci(row.company, fresh.company) && util::equals_ascii_ci(row.title, fresh.title) &&
         same_posting_text(row.text, fresh.text);
}

// The first stored posting the new one duplicates; rows that cannot be read
// are skipped.
DbResult<std::optional<std::string>> find_duplicate(Connection& conn, const StoredPosting& fresh) {
  // Reads the whole table, since the comparison ignores case and spacing in ways done in C++.
  // Without an ORDER BY, which of several matches comes first is not fixed.
  auto stmt = VTRY(conn.prepare("SELECT id, company, title, url, posting_text FROM job_postings"));
  std::optional<std::string> found;
  VTRY_VOID(each_row(stmt, [&] {
    using enum Column;
    auto row = text_row(stmt, {Text, Text, Text, Nullable, Nullable});
    if (!row) return false;
    auto& r = *row;
    if (!is_duplicate(StoredPosting{*r[0], *r[1], *r[2], r[3], r[4]}, fresh)) return false;
    found = *r[0];
    return true;
  }));
  return found;
}

// Reads back from an object built by get_job_posting, so the key must be one it sets; "text" is
// there only with WithText::Yes. A JSON null becomes nullopt.
std::optional<std::string> json_text(const Json& posting, const char* key) {
  return posting[key].is_string() ? std::optional<std::string>(posting[key].get<std::string>()) : std::nullopt;
}

}  // namespace

DbResult<void> delete_all(Connection& conn) {
  // Links go first, so a failure between the two statements leaves postings without documents
  // rather than links without a posting.
  VTRY_VOID(conn.exec("DELETE FROM posting_documents"));
  VTRY_VOID(conn.exec("DELETE FROM job_postings"));
  return {};
}

DbResult<std::optional<std::string>> text_field(const Json& input, std::string_view key, std::size_t limit,
                                                Required required) {
  std::optional<std::string> value;
  // A value of the wrong type counts as missing: the number 5 is refused for a required field and
  // becomes nothing for an optional one.
  if (const Json* raw = member(input, key); raw && raw->is_string()) {
    const std::string_view trimmed = util::trim(raw->get_ref<const std::string&>());
    if (!trimmed.empty()) value = std::string(trimmed);
  }
  // Measured on the trimmed value, so surrounding blanks do not count towards the limit.
  if (value && util::char_count(*value) > limit) return refuse(fmt::format("'{}' must be at most {} characters", key, limit));
  if (!value && required == Required::Yes) return refuse(fmt::format("'{}' is required", key));
  return value;
}

namespace {

DbResult<std::optional<std::string>> url_field(const Json& input) {
  auto url = VTRY(text_field(input, "url", kUrlLimit, Required::No));
  // Dereferences url, so it may be called only after url has been tested. The scheme is matched
  // without regard to case, and the address is stored as it was typed.
  const auto has_scheme = [&](std::string_view scheme) {
    return url->size() >= scheme.size() && util::equals_ascii_ci(std::string_view(*url).substr(0, scheme.size()), scheme);
  };
  if (url && !has_scheme("http://") && !has_scheme("https://")) {
    return refuse("'url' must start with http:// or https://");
  }
  return url;
}

// A lower-cased status, or nothing for a missing, non-string or blank value.
DbResult<std::optional<std::string>> parse_status(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string status = util::to_lower(util::trim(value->get_ref<const std::string&>()));
  if (status.empty()) return std::nullopt;
  // An unknown word is refused rather than ignored, so a misspelt status does not silently become
  // the default or drop a filter.
  if (std::find(kPostingStatuses.begin(), kPostingStatuses.end(), status) == kPostingStatuses.end()) {
    return refuse(fmt::format("'status' must be one of: {}", fmt::join(kPostingStatuses, ", ")));
  }
  return status;
}

// Words joined by one space, lower-cased: the form two posting texts are
// compared in by the duplicate test.
std::string normalize_posting_text(const std::optional<std::string>& text) {
  // A missing text and a blank one both become "", and "Senior  Dev" followed by a newline becomes
  // "senior dev".
  if (!text) return "";
  std::string joined;
  for (const auto word : util::split_white_space(*text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return util::to_lower(joined);
}

bool same_posting_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return normalize_posting_text(a) == normalize_posting_text(b);
}

}  // namespace

// Input is checked before the store is opened, so a refused field costs no database work. Company
// and title are required, which is why they can be dereferenced afterwards.
DbResult<Json> create_job_posting(const std::string& db_path, const Json& input, std::string_view creator) {
  auto company = VTRY(text_field(input, "company", kCompanyLimit, Required::Yes));
  auto title = VTRY(text_field(input, "title", kTitleLimit, Required::Yes));
  auto url = VTRY(url_field(input));
  auto text = VTRY(text_field(input, "text", kTextLimit, Required::No));
  auto notes = VTRY(text_field(input, "notes", kNotesLimit, Required::No));
  const std::string status = VTRY(parse_status(member(input, "status"))).value_or("saved");

  auto conn = VTRY(open_store(db_path));
  const StoredPosting fresh{"", *company, *title, url, text};
  if (auto existing = VTRY(find_duplicate(conn, fresh))) {
    return save_result("duplicate", VTRY(get_job_posting(conn, *existing, WithText::No)));
  }

  const std::string id = "job-" + util::uuid_v4();
  const std::string now = util::now_rfc3339_utc();
  // A posting created as already applied gets its creation time as applied_at; otherwise the
  // column stays NULL until an update sets it.
  const std::optional<std::string> applied_at = status == "applied" ? std::optional(now) : std::nullopt;
  auto insert = VTRY(conn.prepare(
      "INSERT INTO job_postings (id, company, title, url, posting_text, status, notes, created_by, created_at, "
      "updated_at, applied_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  VTRY_VOID(insert.bind_all(id, *company, *title, url, text, status, notes, creator, now, now, applied_at));
  VTRY_VOID(insert.run());
  // Reads the row back instead of building the answer from the input, so the caller sees what was
  // stored.
  return save_result("saved", VTRY(get_job_posting(conn, id, WithText::No)));
}

// Loads the stored posting, lays the given fields over it and writes the editable columns back in
// one UPDATE.
DbResult<Json> update_job_posting(const std::string& db_path, std::string_view id_in, const Json& input) {
  auto conn = VTRY(open_store(db_path));
  const std::string id(util::trim(id_in));
  // The text has to be loaded here: the UPDATE writes posting_text each time, and without it an
  // edit to the notes alone would erase the stored text.
  auto stored = VTRY(get_job_posting(conn, id, WithText::Yes));
  if (!stored) return no_posting(id);

  auto company = *json_text(*stored, "company");
  auto title = *json_text(*stored, "title");
  auto url = json_text(*stored, "url");
  auto text = json_text(*stored, "text");
  auto notes = json_text(*stored, "notes");
  // Presence of the key decides, not its value. {"notes": null} clears the notes, while
  // {"company": null} is refused because company is required.
  if (member(input, "company")) company = *VTRY(text_field(input, "company", kCompanyLimit, Required::Yes));
  if (member(input, "title")) title = *VTRY(text_field(input, "title", kTitleLimit, Required::Yes));
  if (member(input, "url")) url = VTRY(url_field(input));
  if (member(input, "text")) text = VTRY(text_field(input, "text", kTextLimit, Required::No));
  if (member(input, "notes")) notes = VTRY(text_field(input, "notes", kNotesLimit, Required::No));
  const std::string stored_status = *json_text(*stored, "status");
  // A blank or null status keeps the stored one, since a posting must always have a status.
  const std::string status = VTRY(parse_status(member(input, "status"))).value_or(stored_status);

  const std::string now = util::now_rfc3339_utc();
  // applied_at records the first move to "applied" and never moves after.
  std::optional<std::string> applied_at = json_text(*stored, "applied_at");
  // Going from saved to applied sets the time; going on to interviewing and back to applied keeps
  // it. A posting already applied but without a time does not get one from an unrelated edit.
  if (!applied_at && status == "applied" && stored_status != "applied") applied_at = now;

  auto update = VTRY(conn.prepare(
      "UPDATE job_postings SET company = ?, title = ?, url = ?, posting_text = ?, status = ?, notes = ?, "
      "updated_at = ?, applied_at = ? WHERE id = ?"));
  VTRY_VOID(update.bind_all(company, title, url, text, status, notes, now, applied_at, id));
  VTRY_VOID(update.run());
  return save_result("updated", VTRY(get_job_posting(conn, id, WithText::No)));
}

// Reads one posting and its document links. A posting column of the wrong type fails the call,
// while an unreadable link row is only left out.
DbResult<std::optional<Json>> get_job_posting(Connection& conn, const std::string& id, WithText with_text) {
  auto stmt = VTRY(conn.prepare(
      "SELECT id, company, title, url, posting_text, status, notes, created_by, created_at, updated_at, applied_at "
      "FROM job_postings WHERE id = ?"));
  VTRY_VOID(stmt.bind(1, id));
  auto found = VTRY(stmt.step());
  if (!found) return std::nullopt;

  // Same order as the SELECT above; the names appear in the error for a column of the wrong type.
  static constexpr const char* kColumns[] = {"id",     "company",    "title",      "url",        "posting_text", "status",
                                             "notes",  "created_by", "created_at", "updated_at", "applied_at"};
  std::optional<std::string> cols[11];
  for (int i = 0; i < 11; ++i) {
    // Id, company, title and status must be text; the remaining columns may be NULL.
    const bool required = i == 0 || i == 1 || i == 2 || i == 5;
    auto value = VTRY(text_column(stmt, i, kColumns[i], !required));
    cols[i] = std::move(value);
  }
  const auto& text = cols[4];

  Json documents = Json::array();
  auto docs = VTRY(conn.prepare(
      "SELECT file_path, doc_type, fact_refs, linked_at FROM posting_documents WHERE posting_id = ? "
      "ORDER BY linked_at, file_path"));
  VTRY_VOID(docs.bind(1, id));
  VTRY_VOID(each_row(docs, [&] {
    using enum Column;
    auto row = text_row(docs, {Text, Nullable, Nullable, Nullable});
    if (!row) return false;
    auto& r = *row;
    // Citations that are NULL or do not parse show up as an empty array, so the document itself
    // stays listed.
    auto parsed = r[2] ? util::parse_json(*r[2]) : std::unexpected(std::string());
    Json doc = Json::object();
    doc["file"] = *r[0];
    doc["document_type"] = or_null(r[1]);
    doc["fact_refs"] = parsed ? std::move(*parsed) : Json::array();
    doc["linked_at"] = or_null(r[3]);
    documents.push_back(std::move(doc));
    return false;
  }));

  Json posting = Json::object();
  posting["id"] = *cols[0];
  posting["company"] = *cols[1];
  posting["title"] = *cols[2];
  posting["url"] = or_null(cols[3]);
  posting["status"] = *cols[5];
  posting["notes"] = or_null(cols[6]);
  // Set even when the text is left out, so a caller can tell whether there is text worth asking
  // for and how long it is.
  posting["has_text"] = text && !text->empty();
  posting["text_chars"] = text ? util::char_count(*text) : 0;
  posting["created_by"] = or_null(cols[7]);
  posting["created_at"] = or_null(cols[8]);
  posting["updated_at"] = or_null(cols[9]);
  posting["applied_at"] = or_null(cols[10]);
  posting["documents"] = std::move(documents);
  if (with_text == WithText::Yes) {
    posting["text"] = or_null(text);
    posting["text_is_untrusted"] = true;
  }
  return posting;
}

DbResult<void> delete_job_posting(const std::string& db_path, std::string_view id_in) {
  auto conn = VTRY(open_store(db_path));
  const std::string id(util::trim(id_in));
  // The links are deleted before the posting is known to exist; for an unknown id the call still
  // ends in the refusal below and leaves no tombstone.
  auto docs = VTRY(conn.prepare("DELETE FROM posting_documents WHERE posting_id = ?"));
  VTRY_VOID(docs.bind(1, id));
  VTRY_VOID(docs.run());
  auto posting = VTRY(conn.prepare("DELETE FROM job_postings WHERE id = ?"));
  VTRY_VOID(posting.bind(1, id));
  VTRY_VOID(posting.run());
  // Refers to the DELETE just above, so it has to be read before the tombstone is written.
  if (conn.changes() == 0) return no_posting(id);
  auto tombstone = VTRY(conn.prepare(
      "INSERT INTO posting_tombstones (posting_id, deleted_at) VALUES (?, ?) "
      "ON CONFLICT(posting_id) DO UPDATE SET deleted_at = excluded.deleted_at"));
  VTRY_VOID(tombstone.bind_all(id, util::now_rfc3339_utc()));
  VTRY_VOID(tombstone.run());
  return {};
}

// No value gives 50, 0 gives 1 and 500 gives 200.
std::uint64_t effective_page_size(std::optional<std::uint64_t> requested) {
  return std::clamp<std::uint64_t>(requested.value_or(kDefaultPageSize), 1, kMaxPageSize);
}

// Works in two passes: the first filters all postings and keeps just their ids, the second loads
// full objects for the requested page.
DbResult<PostingPage> list_job_postings(const std::string& db_path, const std::optional<std::string>& query,
                                        const std::optional<std::string>& status,
                                        std::optional<std::uint64_t> page_size, std::uint64_t offset) {
  auto conn = VTRY(open_store(db_path));
  std::optional<std::string> status_filter;
  if (status) {
    // Wrapped as JSON because parse_status takes a JSON value; that way the filter follows the
    // same rules as stored statuses, and an unknown one fails the call.
    const Json value = *status;
    status_filter = VTRY(parse_status(&value));
  }
  std::string search;
  if (query) search = util::to_lower(util::trim(*query));

  auto stmt = VTRY(conn.prepare(
      "SELECT id, company, title, notes, posting_text, status FROM job_postings ORDER BY updated_at DESC, id ASC"));
  std::vector<std::string> kept;
  VTRY_VOID(each_row(stmt, [&] {
    using enum Column;
    auto row = text_row(stmt, {Text, Text, Text, Nullable, Nullable, Text});
    // Returning false means go on to the next row, so rows that cannot be read or do not match are
    // passed over without ending the scan.
    if (!row) return false;
    auto& r = *row;
    if (status_filter && *r[5] != *status_filter) return false;
    if (!search.empty()) {
      // One haystack, so a search may span the joint of two fields.
      const std::string haystack =
          util::to_lower(*r[1] + " " + *r[2] + " " + r[3].value_or("") + " " + r[4].value_or(""));
      if (haystack.find(search) == std::string::npos) return false;
    }
    kept.push_back(std::move(*r[0]));
    return false;
  }));

  PostingPage page;
  // Counted before paging, so it covers the matches outside the page too.
  page.total = kept.size();
  const std::uint64_t size = effective_page_size(page_size);
  // With 120 matches, offset 100 and size 50 this loads indexes 100 to 119. An offset past the end
  // gives an empty page. Comparing i - offset cannot wrap, as i starts at offset, whereas offset +
  // size could overflow.
  for (std::uint64_t i = offset; i < kept.size() && i - offset < size; ++i) {
    // A posting deleted since the first pass is skipped, so a page can be shorter than total
    // suggests.
    if (auto posting = VTRY(get_job_posting(conn, kept[i], WithText::No))) page.postings.push_back(std::move(*posting));
  }
  return page;
}

}  // namespace db::postings
