/*
 * Stores, deletes and pages through the triples of `knowledge_graph`; each public call that
 * touches the database opens the store itself. Both ways of adding follow the same steps: trim the
 * ends, normalize the predicate, snap it onto a stored one, make sure both entities exist, then
 * choose the id, which depends on the final spelling of all three parts. Reads take one of two
 * paths: a count plus a LIMIT/OFFSET page, or a scan that collects matching rowids first. Both
 * paths return rows in rowid order together with the number of matches, not the size of the page.
 */
#include "db/graph/relationships.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "db/graph/entities.hpp"
#include "db/graph/graph_support.hpp"
#include "db/graph/label_snapping.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace db {

namespace {
// Declared ahead of its definition because triple_rows below calls it.
util::Json triple_row_to_json(const Statement& row);
}  // namespace

using util::Json;

namespace {

constexpr std::string_view kKnownPredicates = "SELECT DISTINCT predicate FROM knowledge_graph";
// Ends before any WHERE so callers can append their own. The column order is a contract with
// triple_row_to_json, which reads columns 0 to 4 by position.
constexpr std::string_view kSelectTriples =
    "SELECT triple_id, subject_id, predicate, object_id, confidence_score FROM knowledge_graph";

// Full Unicode upper-casing (one letter may become several: ß gives SS).
std::string to_upper(std::string_view text) {
  // ICU works on UTF-16, so the text is converted on the way in and back to UTF-8 on the way out.
  std::u16string wide;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = util::next_code_point(text, pos);
    if (cp >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair. For U+1F600 the offset is 0xF600: its high
      // bits give 0xD83D and its low ten bits 0xDE00.
      wide.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(cp));
    }
  }
  // Upper-casing can lengthen text, so the buffer allows three units for each input unit plus a
  // few spare. A result that did not fit would set a failure status, not be cut short.
  std::u16string upper(wide.size() * 3 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects the root locale, so the result does not depend on the machine:
  // "i" becomes "I" even on a Turkish system.
  const int32_t n = u_strToUpper(reinterpret_cast<UChar*>(upper.data()), static_cast<int32_t>(upper.size()),
                                 reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "",
                                 &status);
  // On failure the text comes back unchanged; validate_predicate then rejects any lower-case
  // letters left in it.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = upper[static_cast<std::size_t>(i)];
    // Joins a surrogate pair back into one code point and skips its second half. The `i + 1 < n`
    // test keeps the read inside the converted part of the buffer.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      c = 0x10000 + ((c - 0xD800) << 10) + (upper[static_cast<std::size_t>(i + 1)] - 0xDC00);
      ++i;
    }
    util::append_utf8(out, c);
  }
  return out;
}

// Limits a score to [0, 1]: 1.7 is stored as 1.0 and -0.2 as 0.0.
double clamp_confidence(double value) {
  if (value < 0.0) return 0.0;
  if (value > 1.0) return 1.0;
  return value;
}

// Replaces each space one for one, so the length stays the same, but "a b" and "a_b" give the same
// result. relationship_triple_id deals with that clash.
std::string spaces_to_underscores(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

// Builds the same keys as triple_row_to_json, from values just written, so add_relationship can
// answer without reading the row back.
Json triple_json(std::string_view id, std::string_view subject, std::string_view predicate, std::string_view object,
                 double confidence) {
  Json t = Json::object();
  t["triple_id"] = id;
  t["subject_id"] = subject;
  t["predicate"] = predicate;
  t["object_id"] = object;
  t["confidence_score"] = confidence;
  return t;
}

// Steps the statement until it has no more rows. A failing step returns the error and drops the
// rows gathered so far. The statement must select the columns of kSelectTriples.
DbResult<std::vector<Json>> triple_rows(Statement& stmt) {
  std::vector<Json> out;
  for (;;) {
    auto row = VTRY(stmt.step());
    if (!row) break;
    out.push_back(triple_row_to_json(stmt));
  }
  return out;
}

// Binds the filter values, then the trailing integers, in order.
DbResult<Statement> prepare_with(Connection& conn, const std::string& sql, const std::vector<std::string>& texts,
                                 std::initializer_list<std::int64_t> numbers) {
  auto stmt = VTRY(conn.prepare(sql));
  // SQLite numbers parameters from 1, hence the increment before each bind. The SQL must place its
  // text parameters ahead of its integer ones.
  int index = 0;
  for (const auto& text : texts) {
    VTRY_VOID(stmt.bind(++index, text));
  }
  for (const auto number : numbers) {
    VTRY_VOID(stmt.bind(++index, number));
  }
  return stmt;
}

// One page of the triples `where` selects, in storage order, with the count of them all.
DbResult<TriplePage> page_in_storage_order(Connection& conn, const std::string& where,
                                           const std::vector<std::string>& params, std::int64_t limit,
                                           std::int64_t offset) {
  // The count uses the same condition and values as the page but no LIMIT, so it covers every
  // match and not just the rows returned.
  auto total = VTRY(prepare_with(conn, "SELECT COUNT(*) FROM knowledge_graph" + where, params, {}));
  auto counted = VTRY(total.step());
  const std::int64_t count = counted ? total.column_int(0) : 0;
  // Ordering by rowid gives consecutive offsets a fixed sequence to cut pages from. `limit` and
  // `offset` are bound last because their "?" come after those of `where`.
  auto page = VTRY(prepare_with(conn, std::string(kSelectTriples) + where + " ORDER BY rowid ASC LIMIT ? OFFSET ?",
                                params, {limit, offset}));
  auto rows = VTRY(triple_rows(page));
  return TriplePage{std::move(rows), static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0))};
}

}  // namespace

// Trimming comes first, so outer spaces do not turn into underscores: " works at " becomes
// "WORKS_AT". Inner spaces are replaced one by one, so two in a row give "__".
DbResult<std::string> validate_predicate(std::string_view raw) {
  std::string predicate = to_upper(util::trim(raw));
  for (char& c : predicate) {
    if (c == ' ') c = '_';
  }
  // Measured after upper-casing, which can add letters, and in characters, not bytes. An overlong
  // predicate therefore gets the length message even when it also holds forbidden characters.
  const std::size_t length = util::char_count(predicate);
  if (length == 0 || length > 64) return std::unexpected(DbError::query("predicate must be 1–64 characters"));
  // Checking bytes is enough: each byte of a multi-byte UTF-8 character lies outside these ranges.
  // "é" becomes "É" and is refused, while "ß" becomes "SS" and passes.
  for (const char c : predicate) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return std::unexpected(DbError::query("predicate must contain only letters, digits, and underscores"));
    }
  }
  return predicate;
}

namespace {

// The id derived for a relationship: subject, "_", predicate, "_", object,
// with each ASCII space in the two entity ids replaced by "_".
std::string derived_triple_id(std::string_view subject_id, std::string_view predicate, std::string_view object_id) {
  return spaces_to_underscores(subject_id) + "_" + std::string(predicate) + "_" + spaces_to_underscores(object_id);
}

// The id a relationship triple is stored under: the id derived from subject,
// predicate and object, or, when the row with that id holds another triple
// (ids fold spaces into "_"), that id + "_" + 16 hex digits of the triple's
// SHA-256, so one triple never replaces another.
DbResult<std::string> relationship_triple_id(Connection& conn, std::string_view derived_id,
                                             std::string_view subject_id, std::string_view predicate,
                                             std::string_view object_id) {
  // Free means no row has the id, Same that the row holds this very triple, Other that it holds a
  // different one.
  enum class Row { Free, Same, Other };
  auto row_at = [&](const std::string& id) -> DbResult<Row> {
    auto stmt = VTRY(
        prepare_bound(conn, "SELECT subject_id, predicate, object_id FROM knowledge_graph WHERE triple_id = ?", id));
    auto row = VTRY(stmt.step());
    if (!row) return Row::Free;
    // Compares the stored columns exactly, case and spaces included, since the id alone cannot
    // tell "a b" from "a_b".
    const bool same = stmt.column_optional_text(0) == subject_id && stmt.column_text(1) == predicate &&
                      stmt.column_optional_text(2) == object_id;
    return same ? Row::Same : Row::Other;
  };
  const std::string derived(derived_id);
  auto at_derived = VTRY(row_at(derived));
  if (at_derived == Row::Same) return derived;
  std::string key(subject_id);
  // The unit separator keeps the parts apart in the hashed text; without it "ab" + "c" and "a" +
  // "bc" would run together into the same key.
  key += '\x1f';
  key += predicate;
  key += '\x1f';
  key += object_id;
  // With "a b", "KNOWS", "c" stored as "a_b_KNOWS_c", the triple "a_b", "KNOWS", "c" gets
  // "a_b_KNOWS_c_" and 16 hex digits. The hash covers the unfolded ids, so the same triple yields
  // the same suffix on each call.
  const std::string distinct = derived + "_" + util::sha256_hex(key).substr(0, 16);
  // A triple once stored under its distinct id keeps it, even after the
  // triple that held the derived id is gone.
  auto at_distinct = VTRY(row_at(distinct));
  // Reached when the derived id is free or held by another triple. A free derived id is used
  // unless this triple already sits under its distinct id; without that check it would be stored
  // twice.
  if (at_distinct == Row::Same || at_derived == Row::Other) return distinct;
  return derived;
}

// Columns 0-4 (triple_id, subject_id, predicate, object_id, confidence_score);
// a column that cannot be read as its kind is left out.
Json triple_row_to_json(const Statement& row) {
  // Tests each column's stored type before reading it, so a NULL subject gives an object without
  // "subject_id" instead of one with an empty string.
  Json t = Json::object();
  static constexpr const char* kKeys[] = {"triple_id", "subject_id", "predicate", "object_id"};
  for (int col = 0; col < 4; ++col) {
    if (row.column_type(col) == kSqlText) t[kKeys[col]] = row.column_text(col);
  }
  // An integer is accepted too, because SQLite may hand back a score such as 1 as an integer,
  // depending on how the column is declared and filled.
  const int kind = row.column_type(4);
  if (kind == kSqlFloat || kind == kSqlInteger) t["confidence_score"] = row.column_double(4);
  return t;
}

// Tells batch_add_relationships whether the id chosen by relationship_triple_id is taken, which
// then means that the triple is already stored.
SqlResult<std::int64_t> count_triples_by_id(Connection& conn, std::string_view triple_id) {
  auto stmt = VTRY(conn.prepare("SELECT COUNT(*) FROM knowledge_graph WHERE triple_id = ?"));
  VTRY_VOID(stmt.bind(1, triple_id));
  auto row = VTRY(stmt.step());
  return row ? stmt.column_int(0) : 0;
}

}  // namespace

// Input is checked before the store is opened, so a refused call leaves the database untouched.
// The predicate check here can still fail after the ends have passed.
DbResult<Json> add_relationship(const std::string& db_path, std::string_view subject_id, std::string_view predicate,
                                std::string_view object_id, std::optional<double> confidence) {
  const std::string subject(util::trim(subject_id));
  const std::string object(util::trim(object_id));
  if (subject.empty() || object.empty()) {
    return std::unexpected(DbError::query("subject and object entity IDs are required"));
  }
  auto normalized = VTRY(validate_predicate(predicate));
  const double score = clamp_confidence(confidence.value_or(1.0));

  auto conn = VTRY(open_store(db_path));
  auto known = VTRY(query_strings(conn, kKnownPredicates));
  // Snapping has to come before the id is built, since the id contains the predicate. Otherwise a
  // variant spelling would get an id that does not match the stored predicate.
  const std::string snapped = canonical_label(normalized, known);
  VTRY_VOID(graph::ensure_profile_entity(conn));
  VTRY_VOID(ensure_entity(conn, subject));
  VTRY_VOID(ensure_entity(conn, object));
  // Needs both the derived id and the raw parts: the id to look up, the parts to tell whether the
  // row found there is this triple.
  auto id = VTRY(relationship_triple_id(conn, derived_triple_id(subject, snapped, object), subject, snapped, object));
  // When the triple is already stored, its own id comes back from the lookup, so the replace
  // renews that row with the new confidence.
  VTRY_VOID(run(conn,
                "INSERT OR REPLACE INTO knowledge_graph (triple_id, subject_id, predicate, object_id, "
                "confidence_score) VALUES (?, ?, ?, ?, ?)",
                id, subject, snapped, object, score));
  return triple_json(id, subject, snapped, object, score);
}

// A given triple_id decides alone and the other arguments are ignored. Finding nothing is a normal
// result with status "not_found", not an error.
DbResult<Json> delete_relationship(const std::string& db_path, const std::optional<std::string>& subject,
                                   const std::optional<std::string>& predicate,
                                   const std::optional<std::string>& object,
                                   const std::optional<std::string>& triple_id) {
  auto conn = VTRY(open_store(db_path));
  Json result = Json::object();
  if (triple_id) {
    const std::string id(util::trim(*triple_id));
    // A blank id is refused, not treated as absent, so the call does not fall through to deleting
    // by the three parts.
    if (id.empty()) return std::unexpected(DbError::query("triple_id cannot be empty"));
    auto deleted = VTRY(run(conn, "DELETE FROM knowledge_graph WHERE triple_id = ?", id));
    if (deleted > 0) {
      result["status"] = "deleted";
      result["triple_id"] = id;
      result["deleted_count"] = deleted;
    } else {
      result["status"] = "not_found";
      result["triple_id"] = id;
      result["message"] = "No relationship found with that triple_id";
    }
    return result;
  }
  if (!subject) return std::unexpected(DbError::query("subject is required when triple_id is not provided"));
  if (!predicate) return std::unexpected(DbError::query("predicate is required when triple_id is not provided"));
  if (!object) return std::unexpected(DbError::query("object is required when triple_id is not provided"));
  const std::string s(util::trim(*subject));
  const std::string o(util::trim(*object));
  if (s.empty() || o.empty()) return std::unexpected(DbError::query("subject and object cannot be empty"));
  // Normalized as when adding, but not snapped onto a stored predicate: the delete matches just
  // the spelling given, after upper-casing and underscores.
  auto p = VTRY(validate_predicate(*predicate));
  // Matches on the columns and not on a derived id, so it also finds a triple stored under its
  // longer, hashed id.
  auto deleted =
      VTRY(run(conn, "DELETE FROM knowledge_graph WHERE subject_id = ? AND predicate = ? AND object_id = ?", s, p, o));
  result["status"] = deleted > 0 ? "deleted" : "not_found";
  result["subject"] = s;
  result["predicate"] = p;
  result["object"] = o;
  if (deleted > 0) {
    result["deleted_count"] = deleted;
  } else {
    result["message"] = "No relationship found matching subject+predicate+object";
  }
  return result;
}

// A bad item adds an entry to "errors" and the loop goes on, while a database error in the id
// lookup, the count or the insert ends the call. An item ends up either in "errors" or in
// "relationships", not in both.
DbResult<Json> batch_add_relationships(const std::string& db_path, const std::vector<Json>& items) {
  auto conn = VTRY(open_store(db_path));
  // Read once for the whole batch, so it lists the predicates stored before the first item was
  // handled.
  auto known = VTRY(query_strings(conn, kKnownPredicates));

  const auto text_field = graph::trimmed_text_field;

  std::int64_t created = 0;
  Json errors = Json::array();
  Json outcomes = Json::array();
  for (const Json& item : items) {
    Json error = Json::object();
    auto subject = text_field(item, "subject");
    if (!subject) {
      // Without a subject there is little to name the item by, so the whole item is returned.
      // Later errors carry the parts accepted up to that point.
      error["relationship"] = item;
      error["error"] = "Missing or empty subject";
      errors.push_back(std::move(error));
      continue;
    }
    error["subject"] = *subject;
    auto raw_predicate = text_field(item, "predicate");
    if (!raw_predicate) {
      error["error"] = "Missing or empty predicate";
      errors.push_back(std::move(error));
      continue;
    }
    auto normalized = validate_predicate(*raw_predicate);
    if (!normalized) {
      error["error"] = "Invalid predicate: " + fmt_db_error_redacted(normalized.error());
      errors.push_back(std::move(error));
      continue;
    }
    const std::string predicate = canonical_label(*normalized, known);
    error["predicate"] = predicate;
    auto object = text_field(item, "object");
    if (!object) {
      error["error"] = "Missing or empty object";
      errors.push_back(std::move(error));
      continue;
    }
    error["object"] = *object;
    double confidence = 1.0;
    // A missing or non-numeric confidence is not an error; it leaves the default of 1.0.
    if (auto it = item.find("confidence"); it != item.end() && it->is_number()) confidence = it->get<double>();
    confidence = clamp_confidence(confidence);

    if (auto rc = ensure_entity(conn, *subject); !rc) {
      error["error"] = "Failed to ensure subject entity: " + fmt_db_error_redacted(rc.error());
      errors.push_back(std::move(error));
      continue;
    }
    if (auto rc = ensure_entity(conn, *object); !rc) {
      error["error"] = "Failed to ensure object entity: " + fmt_db_error_redacted(rc.error());
      errors.push_back(std::move(error));
      continue;
    }
    auto id = VTRY(
        relationship_triple_id(conn, derived_triple_id(*subject, predicate, *object), *subject, predicate, *object));
    // Runs on the connection that did the earlier inserts, so a triple repeated within the batch
    // is created once and then reported as "skipped_duplicate".
    auto count = VTRY(count_triples_by_id(conn, id));
    Json outcome = Json::object();
    outcome["subject"] = *subject;
    outcome["predicate"] = predicate;
    outcome["object"] = *object;
    if (count > 0) {
      // A skipped triple keeps its stored confidence, unlike in add_relationship, which overwrites
      // it.
      outcome["status"] = "skipped_duplicate";
    } else {
      VTRY_VOID(run(conn,
                    "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, "
                    "confidence_score) VALUES (?, ?, ?, ?, ?)",
                    id, *subject, predicate, *object, confidence));
      ++created;
      outcome["status"] = "created";
    }
    outcomes.push_back(std::move(outcome));
  }
  Json result = Json::object();
  result["created"] = created;
  result["errors"] = std::move(errors);
  result["relationships"] = std::move(outcomes);
  return result;
}

std::string to_string(const KnowledgeGraphQuery& q) {
  std::string out = "KnowledgeGraphQuery { subject: ";
  util::append_debug_text(out, q.subject);
  out += ", predicate: ";
  util::append_debug_text(out, q.predicate);
  out += ", object: ";
  util::append_debug_text(out, q.object);
  out += ", subject_contains: ";
  util::append_debug_text(out, q.subject_contains);
  out += ", predicate_contains: ";
  util::append_debug_text(out, q.predicate_contains);
  out += ", object_contains: ";
  util::append_debug_text(out, q.object_contains);
  out += " }";
  return out;
}

DbResult<TriplePage> browse_triples(const std::string& db_path, std::int64_t limit, std::int64_t offset,
                                    const std::optional<std::string>& subject) {
  auto conn = VTRY(open_store(db_path));
  std::string where;
  std::vector<std::string> params;
  // The subject is compared as given, without trimming or case folding; query_triples is the call
  // that ignores case.
  if (subject) {
    where = " WHERE subject_id = ?";
    params.push_back(*subject);
  }
  return page_in_storage_order(conn, where, params, limit, offset);
}

namespace {

// One filter of a triple query: its SQL condition and the bound text.
struct TripleFilter {
  enum class Column { Subject, Predicate, Object };
  // Decides the path of a filter: scan_triples takes predicate filters out and resolves them
  // first.
  Column column;
  bool contains;
  // Starts with " AND " and holds a single "?", so clauses can be chained and each pairs with one
  // value. It points to a string literal, so copies of the filter stay valid.
  const char* clause;
  std::string value;
};

// Appends one value for each clause, in the same order, which keeps "?" and values aligned. The
// "1=1" lets each clause begin with " AND ", and an empty list still gives valid SQL.
std::string where_of(const std::vector<TripleFilter>& filters, std::vector<std::string>& params) {
  std::string where = " WHERE 1=1";
  for (const auto& f : filters) {
    where += f.clause;
    params.push_back(f.value);
  }
  return where;
}

// Beyond this many distinct predicates a predicate filter is tested row by row.
constexpr std::size_t kPredicatesToList = 500;

// The distinct predicates that pass `filters` (predicate filters only), or
// nothing when the graph has too many to list. Each distinct predicate costs
// one seek in idx_knowledge_graph_filters, not a pass over the triples.
DbResult<std::optional<std::vector<std::string>>> matching_predicates(Connection& conn,
                                                                      const std::vector<TripleFilter>& filters) {
  std::vector<std::string> params;
  std::string test = "1=1";
  for (const auto& f : filters) {
    test += f.clause;
    params.push_back(f.value);
  }
  // Each step asks for the smallest predicate above the last one: A, B, C, then NULL, which ends
  // the recursion. The limit of 502 leaves room for 500 predicates, one more that shows there are
  // too many, and the closing NULL. The filters become a second column of 0 or 1.
  auto stmt = VTRY(prepare_with(
      conn,
      fmt::format("WITH RECURSIVE predicates(predicate) AS (SELECT (SELECT MIN(predicate) FROM knowledge_graph) "
                  "UNION ALL SELECT (SELECT MIN(predicate) FROM knowledge_graph WHERE predicate > p.predicate) "
                  "FROM predicates p WHERE p.predicate IS NOT NULL LIMIT {}) "
                  "SELECT predicate, {} FROM predicates WHERE predicate IS NOT NULL",
                  kPredicatesToList + 2, test),
      params, {}));
  std::vector<std::string> matching;
  std::size_t seen = 0;
  while (VTRY(stmt.step())) {
    // An empty optional means "too many to list", which differs from an empty vector, "none
    // matches"; scan_triples treats the two differently.
    if (++seen > kPredicatesToList) return std::optional<std::vector<std::string>>{};
    if (stmt.column_int(1) != 0) matching.push_back(stmt.column_text(0));
  }
  return std::optional{std::move(matching)};
}

// A query without an exact subject or object: one pass over the small
// filter index finds every matching rowid (their number is the total), then
// only the rows of the page are read. Predicate filters become an IN list of
// the distinct predicates that pass them, so only those index ranges are read.
DbResult<TriplePage> scan_triples(Connection& conn, std::vector<TripleFilter> filters, std::int64_t limit,
                                  std::int64_t offset) {
  std::vector<TripleFilter> on_predicate;
  // Splits the list in one pass: predicate filters are copied to `on_predicate` as they are
  // removed, leaving those on subject and object.
  std::erase_if(filters, [&](const TripleFilter& f) {
    if (f.column != TripleFilter::Column::Predicate) return false;
    on_predicate.push_back(f);
    return true;
  });
  std::vector<std::string> params;
  std::string where;
  std::optional<std::vector<std::string>> predicates;
  if (!on_predicate.empty()) predicates = VTRY(matching_predicates(conn, on_predicate));
  // No stored predicate passes, so no triple can match, and the IN list below is never built
  // empty.
  if (predicates && predicates->empty()) return TriplePage{{}, 0};
  if (predicates) {
    where = where_of(filters, params) + " AND predicate IN (" + placeholders(predicates->size()) + ")";
    // The predicates go after the values where_of added, because their "?" stand at the end of the
    // condition.
    params.insert(params.end(), predicates->begin(), predicates->end());
  } else {
    // A substring of one end alone reads that end's lower-cased index, less
    // than half the filter index. LIKE ignores ASCII case as LOWER() folds
    // it, so the same rows match.
    if (on_predicate.empty() && filters.size() == 1 && filters[0].contains) {
      // Just the clause changes; the bound pattern serves both forms.
      filters[0].clause = filters[0].column == TripleFilter::Column::Subject
                              ? " AND LOWER(subject_id) LIKE ? ESCAPE '\\'"
                              : " AND LOWER(object_id) LIKE ? ESCAPE '\\'";
    }
    // Reached with no predicate filter or with too many predicates to list. In the second case the
    // filters go back in and are tested on each row.
    filters.insert(filters.end(), on_predicate.begin(), on_predicate.end());
    where = where_of(filters, params);
  }
  auto matches = VTRY(prepare_with(conn, "SELECT rowid FROM knowledge_graph" + where, params, {}));
  std::vector<std::int64_t> rowids;
  while (VTRY(matches.step())) rowids.push_back(matches.column_int(0));
  // The index may deliver rowids in its own order, so they are sorted before the page is cut by
  // position.
  std::ranges::sort(rowids);

  // LIMIT and OFFSET as the engine reads them: a negative limit takes all,
  // a negative offset skips nothing.
  const auto total = static_cast<std::uint64_t>(rowids.size());
  // Capping the start at the total keeps `total - first` from wrapping below zero. With 1200
  // matches, offset 1000 and limit 600, the page runs from 1000 to 1200.
  const std::uint64_t first =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0)), total);
  const std::uint64_t last =
      limit < 0 ? total : first + std::min<std::uint64_t>(static_cast<std::uint64_t>(limit), total - first);
  std::vector<Json> rows;
  constexpr std::uint64_t kChunk = 500;  // bound parameters per statement
  // Chunks cover rising rowid ranges, so joining them keeps the order. A page from 100 to 1300 is
  // read as 100–600, 600–1100 and 1100–1300.
  for (std::uint64_t from = first; from < last; from += kChunk) {
    const std::uint64_t to = std::min(last, from + kChunk);
    // An IN list does not fix the order of the result, so each chunk needs its own ORDER BY.
    auto page = VTRY(conn.prepare(std::string(kSelectTriples) + " WHERE rowid IN (" + placeholders(to - from) +
                                  ") ORDER BY rowid ASC"));
    int index = 0;
    for (std::uint64_t i = from; i < to; ++i) VTRY_VOID(page.bind(++index, rowids[i]));
    auto chunk = VTRY(triple_rows(page));
    std::ranges::move(chunk, std::back_inserter(rows));
  }
  return TriplePage{std::move(rows), total};
}

}  // namespace

DbResult<TriplePage> query_triples(const std::string& db_path, const KnowledgeGraphQuery& q, std::int64_t limit,
                                   std::int64_t offset) {
  using Column = TripleFilter::Column;
  auto conn = VTRY(open_store(db_path));
  // Ties each query field to its column and condition. The values are references into `q`, so
  // nothing is copied until a filter is made.
  const struct {
    const std::optional<std::string>& value;
    Column column;
    bool contains;
    const char* clause;
  } fields[] = {
      {q.subject, Column::Subject, false, " AND LOWER(subject_id) = ?"},
      {q.predicate, Column::Predicate, false, " AND LOWER(predicate) = ?"},
      {q.object, Column::Object, false, " AND LOWER(object_id) = ?"},
      // LIKE ignores ASCII case itself, as LOWER() does; leaving LOWER() out
      // saves a copy of every row's text.
      {q.subject_contains, Column::Subject, true, " AND subject_id LIKE ? ESCAPE '\\'"},
      {q.predicate_contains, Column::Predicate, true, " AND predicate LIKE ? ESCAPE '\\'"},
      {q.object_contains, Column::Object, true, " AND object_id LIKE ? ESCAPE '\\'"},
  };
  std::vector<TripleFilter> filters;
  bool exact_end = false;
  for (const auto& field : fields) {
    if (!field.value || field.value->empty()) continue;
    // Values are lower-cased to match LOWER() in the exact clauses: subject "Alice" is bound as
    // "alice" to `LOWER(subject_id) = ?`.
    filters.push_back({field.column, field.contains, field.clause,
                       field.contains ? like_contains(util::to_lower(*field.value), LikeWildcards::Keep) : util::to_lower(*field.value)});
    exact_end = exact_end || (!field.contains && field.column != Column::Predicate);
  }
  // An exact subject or object finds its few rows through its own index, and
  // no filter at all is a count and a page in storage order: both stay as
  // they are. Every other query would read the whole table twice.
  if (!exact_end && !filters.empty()) return scan_triples(conn, std::move(filters), limit, offset);
  std::vector<std::string> params;
  const std::string where = where_of(filters, params);
  return page_in_storage_order(conn, where, params, limit, offset);
}

}  // namespace db
