/*
 * Turns rows of the facts table into Fact records and JSON, and builds the text keys that order
 * the agents' page. A row first passes through row_summary, which checks column types but leaves
 * fields and sources as text, then through decode_content, which parses those two; a whole-table
 * scan can stop after the first step. The disputed flag is not stored: the scan and the single
 * load each derive it from the open rows that share a dispute group.
 */
#include "db/facts/facts.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "db/core/datetime.hpp"
#include "db/core/store_support.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace db::facts {

DbResult<GatedConnection> open_db(const std::string& db_path) { return open_store(db_path); }

namespace {

// A JSON column's text, or null when it does not parse.
Json parse_column(const std::string& text) {
  // Null lets callers test for the expected JSON shape alone, so broken text and valid text of the
  // wrong type are handled alike.
  auto parsed = util::parse_json(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// A TEXT column in SQLite can still hold a blob, so the stored type is tested first and a mismatch
// becomes an error naming the column.
SqlResult<std::string> required_text(const Statement& row, int col, const char* name) {
  if (row.column_type(col) != 3 /* SQLITE_TEXT */) {
    return std::unexpected(SqliteError{20 /* SQLITE_MISMATCH */, std::string("invalid column type for ") + name});
  }
  return row.column_text(col);
}

}  // namespace

namespace {

// The row's columns; fields and sources are left as text for the caller.
SqlResult<FactRow> row_summary(const Statement& row) {
  // Column numbers follow kFactColumns. A change to that list must also reach the numbers used in
  // query_fact_summaries.
  FactRow out;
  Fact& fact = out.fact;
  fact.id = VTRY(required_text(row, 0, "id"));
  fact.domain = VTRY(required_text(row, 1, "domain"));
  fact.kind = VTRY(required_text(row, 2, "kind"));
  fact.statement = VTRY(required_text(row, 3, "statement"));
  out.fields_text = VTRY(required_text(row, 4, "fields"));
  const Json tags = parse_column(VTRY(required_text(row, 5, "tags")));
  out.sources_text = VTRY(required_text(row, 6, "sources"));
  fact.status = VTRY(required_text(row, 7, "status"));
  if (row.column_type(8) != 1 /* SQLITE_INTEGER */) {
    return std::unexpected(SqliteError{20, "invalid column type for version"});
  }
  fact.version = row.column_int(8);
  // These three columns may be NULL, so unlike those above they cannot make the row unreadable.
  fact.parent_id = row.column_optional_text(9);
  fact.dispute_group = row.column_optional_text(10);
  fact.updated_at = row.column_text(11);
  // Tags of the wrong shape are dropped without failing the row: a list holding "a" and 3 leaves
  // the single tag "a".
  if (tags.is_array()) {
    for (const auto& t : tags) {
      if (t.is_string()) fact.tags.push_back(t.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Text that does not parse, or has the wrong shape, leaves the defaults in place: an empty object
// for fields, an empty list for sources. The fact itself is still returned.
void decode_content(FactRow& row) {
  const Json fields = parse_column(row.fields_text);
  const Json sources = parse_column(row.sources_text);
  if (fields.is_object()) row.fact.fields = fields;
  if (sources.is_array()) row.fact.sources.assign(sources.begin(), sources.end());
}

// One row cannot show how many others share its group, so load_fact sets the flag afterwards.
SqlResult<Fact> fact_from_row(const Statement& row) {
  auto summary = VTRY(row_summary(row));
  decode_content(summary);
  return std::move(summary.fact);
}

DbResult<std::vector<FactRow>> query_fact_summaries(Connection& conn, const FactRowFilter& keep) {
  auto stmt = VTRY(conn.prepare("SELECT " + std::string(kFactColumns) + " FROM facts"));
  std::vector<FactRow> rows;
  std::unordered_map<std::string, int> open_members;
  while (VTRY(stmt.step())) {
    // Dispute groups count every open row, kept or not.
    if (stmt.column_type(10) == kSqlText && stmt.column_view(7) != kStatusRejected) {
      ++open_members[stmt.column_text(10)];
    }
    // Runs before row_summary, so a refused row costs no JSON parsing.
    if (keep && !keep(stmt.column_view(1), stmt.column_view(2), stmt.column_view(7))) continue;
    // An unreadable row is skipped here, but it has already been counted for its dispute group.
    if (auto row = row_summary(stmt)) rows.push_back(std::move(*row));
  }
  // The flags wait for the end of the scan because a later row may be the second member. With open
  // rows in groups g, g and h, both g facts become disputed and h, with a count of 1, does not.
  for (auto& r : rows) {
    Fact& f = r.fact;
    f.disputed = f.status != kStatusRejected && f.dispute_group && open_members[*f.dispute_group] > 1;
  }
  return rows;
}

DbResult<std::vector<Fact>> query_fact_rows(Connection& conn) {
  auto rows = VTRY(query_fact_summaries(conn));
  std::vector<Fact> facts;
  facts.reserve(rows.size());
  for (auto& r : rows) {
    decode_content(r);
    facts.push_back(std::move(r.fact));
  }
  return facts;
}

DbResult<std::optional<Fact>> load_fact(Connection& conn, const std::string& id) {
  auto stmt = VTRY(conn.prepare("SELECT " + std::string(kFactColumns) + " FROM facts WHERE id = ?"));
  VTRY_VOID(stmt.bind(1, id));
  // An unknown id is an empty result, while a row that exists but cannot be read is an error,
  // unlike in the scan.
  if (!VTRY(stmt.step())) return std::optional<Fact>{};
  auto fact = VTRY(fact_from_row(stmt));
  // The count includes this fact, so a dispute needs more than 1. The literal in the query must
  // stay equal to kStatusRejected.
  if (fact.status != kStatusRejected && fact.dispute_group) {
    auto count = VTRY(conn.prepare("SELECT COUNT(*) FROM facts WHERE dispute_group = ? AND status != 'rejected'"));
    VTRY_VOID(count.bind(1, *fact.dispute_group));
    if (VTRY(count.step())) fact.disputed = count.column_int(0) > 1;
  }
  return std::optional<Fact>(std::move(fact));
}

namespace {

void append_sort_part(std::string& out, std::string_view text) {
  for (const char c : util::to_lower(text)) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes 0, 1 and 2 become the pairs 2 2, 2 3 and 2 4. Their order is kept and no text can
    // contain the terminator, byte 1.
    if (b <= 2) {
      out.push_back('\x02');
      out.push_back(static_cast<char>(b + 2));
    } else {
      out.push_back(c);
    }
  }
  // Puts a shorter text first: "a" ends in byte 1 where "ab" has "b", so "a" sorts before "ab"
  // whatever kind or statement follows.
  out.push_back('\x01');
}

}  // namespace

std::string fact_sort_group(std::string_view domain, std::string_view kind) {
  std::string out;
  append_sort_part(out, domain);
  append_sort_part(out, kind);
  return out;
}

std::string fact_sort_key(std::string_view domain, std::string_view kind, std::string_view statement) {
  std::string out = fact_sort_group(domain, kind);
  append_sort_part(out, statement);
  return out;
}

// INDEXED BY makes the prepare fail when that index is absent, so the index must be created before
// this is called. The type tests mirror those in row_summary and must change with them.
DbResult<void> fill_fact_sort_keys(Connection& conn) {
  // Only the rows row_summary can read; the others stay without a key. The
  // index of keyless rows keeps this a lookup on every start.
  auto stmt = VTRY(conn.prepare(
      "SELECT rowid, domain, kind, statement FROM facts INDEXED BY idx_facts_unkeyed WHERE sort_key IS NULL AND "
      "typeof(id) = 'text' AND "
      "typeof(domain) = 'text' AND typeof(kind) = 'text' AND typeof(statement) = 'text' AND typeof(fields) = 'text' "
      "AND typeof(tags) = 'text' AND typeof(sources) = 'text' AND typeof(status) = 'text' AND typeof(version) = "
      "'integer'"));
  // Keys are gathered before any update, because setting sort_key removes a row from the index
  // being walked.
  std::vector<std::pair<std::int64_t, std::string>> keys;
  while (VTRY(stmt.step())) {
    keys.emplace_back(stmt.column_int(0), fact_sort_key(stmt.column_view(1), stmt.column_view(2), stmt.column_view(3)));
  }
  if (keys.empty()) return {};
  // The updates share one transaction, and a failure returns before the commit.
  auto tx = VTRY(Transaction::begin(conn));
  auto update = VTRY(conn.prepare("UPDATE facts SET sort_key = ? WHERE rowid = ?"));
  for (const auto& [rowid, key] : keys) {
    VTRY_VOID(update.reset());
    VTRY_VOID(update.bind_all(key, rowid));
    VTRY_VOID(update.run());
  }
  VTRY_VOID(tx.commit());
  return {};
}

std::string fact_ref(const Fact& fact) { return fact.id + "@v" + std::to_string(fact.version); }

void to_json(Json& json, const Fact& fact) {
  Json out = Json::object();
  out["id"] = fact.id;
  out["ref"] = fact_ref(fact);
  out["domain"] = fact.domain;
  out["kind"] = fact.kind;
  out["statement"] = fact.statement;
  out["fields"] = fact.fields.is_object() ? fact.fields : Json::object();
  // Lists the top-level field names: fields with "city" and "zip" give those two names.
  Json keys = Json::array();
  if (fact.fields.is_object()) {
    for (const auto& [k, v] : fact.fields.items()) keys.push_back(k);
  }
  out["do_not_alter"] = std::move(keys);
  out["tags"] = fact.tags;
  out["status"] = fact.status;
  out["version"] = fact.version;
  out["sources"] = Json(fact.sources);
  if (fact.sources.empty()) out["sources"] = Json::array();
  // Absent links are written as null, so the keys are the same for each fact.
  out["parent_id"] = fact.parent_id ? Json(*fact.parent_id) : Json(nullptr);
  out["dispute_group"] = fact.dispute_group ? Json(*fact.dispute_group) : Json(nullptr);
  out["updated_at"] = fact.updated_at;
  out["disputed"] = fact.disputed;
  json = std::move(out);
}

// Provenance is best effort: if the read fails or the row is gone, the full form is returned
// without the six keys. A NULL column instead gives its key with null.
Json fact_provenance(Connection& conn, const Fact& fact) {
  Json out = Json(fact);
  static constexpr const char* kNames[] = {"proposed_by", "proposed_at",  "confirmed_by",
                                           "confirmed_at", "reviewed_by", "reviewed_at"};
  auto stmt = conn.prepare(
      "SELECT proposed_by, proposed_at, confirmed_by, confirmed_at, reviewed_by, reviewed_at FROM facts WHERE id = ?");
  if (!stmt || !stmt->bind(1, fact.id)) return out;
  auto row = stmt->step();
  if (!row || !*row) return out;
  // The names are matched to columns by position, so kNames and the SELECT must keep the same
  // order.
  for (int i = 0; i < 6; ++i) {
    auto v = stmt->column_optional_text(i);
    out[kNames[i]] = v ? Json(*v) : Json(nullptr);
  }
  return out;
}

// Strict mode throws on text that is not valid UTF-8; the exception becomes a query error here.
DbResult<std::string> json_column_text(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(DbError::query(e.what()));
  }
}

DbResult<std::string> json_column_text(const std::vector<std::string>& tags) { return json_column_text(Json(tags)); }

DbResult<std::string> json_column_text(const std::vector<Json>& sources) {
  Json list = Json::array();
  for (const auto& s : sources) list.push_back(s);
  return json_column_text(list);
}

std::string now_timestamp() { return util::now_utc_millis_z(); }

Json normalize_record_timestamps(const Json& value) {
  Json out = value;
  if (!out.is_object()) return out;
  for (auto& [key, member] : out.items()) {
    // Members that are not strings, such as a null time, stay as they are.
    if (key.size() >= 3 && key.ends_with("_at") && member.is_string()) {
      member = normalize_timestamp(member.get_ref<const std::string&>());
    }
  }
  return out;
}

bool json_equal_ignoring_order(const Json& a, const Json& b) { return util::json_equal(a, b); }

}  // namespace db::facts
