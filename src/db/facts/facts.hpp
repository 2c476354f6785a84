#pragma once
// The facts store: what the system knows for certain about its user. Agents
// propose facts, the user confirms, edits or rejects them. This header holds
// the tables, the record and its JSON forms; the operations live beside it
// (fact_args, fact_listing, fact_domains, fact_proposals, fact_review,
// fact_merge).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db::facts {

using util::Json;

inline constexpr std::string_view kStatusInferred = "inferred";
inline constexpr std::string_view kStatusConfirmed = "user_confirmed";
inline constexpr std::string_view kStatusRejected = "rejected";

// The column list every read of fact rows uses, in this order.
inline constexpr std::string_view kFactColumns =
    "id, domain, kind, statement, fields, tags, sources, status, version, parent_id, dispute_group, updated_at";

struct Fact {
  std::string id;
  std::string domain;
  std::string kind;
  std::string statement;
  Json fields = Json::object();
  std::vector<std::string> tags;
  std::vector<Json> sources;
  std::string status;
  std::int64_t version = 1;
  std::optional<std::string> parent_id;
  std::optional<std::string> dispute_group;
  std::string updated_at;  // "" when the column is NULL
  bool disputed = false;   // derived: see query_fact_rows
};

// Opens the database for one facts operation.
DbResult<GatedConnection> open_db(const std::string& db_path);

// Every fact in table (insertion) order with `disputed` set. Rows that cannot
// be decoded are left out; a failure while stepping is an error, so callers
// never work from a partial table.
DbResult<std::vector<Fact>> query_fact_rows(Connection& conn);

// A fact whose fields and sources are still JSON text: the whole-table scans
// of listing and proposals decode only the facts they answer with.
struct FactRow {
  Fact fact;  // fields and sources empty until decode_content
  std::string fields_text;
  std::string sources_text;
};
// `keep`, when given, sees each row's domain, kind and status before the row
// is read further; rows it refuses are left out but still count towards the
// disputed flags of the rows kept.
using FactRowFilter = std::function<bool(std::string_view domain, std::string_view kind, std::string_view status)>;
DbResult<std::vector<FactRow>> query_fact_summaries(Connection& conn, const FactRowFilter& keep = {});
void decode_content(FactRow& row);

// One fact by its exact id (callers trim it), with `disputed` set.
DbResult<std::optional<Fact>> load_fact(Connection& conn, const std::string& id);

// The agents' page order as one text: the lower-cased domain, kind and
// statement, each ended by a byte below any of their own (bytes 0 to 2 are
// written as two bytes), so byte order of keys is the order of the three
// texts compared in turn. `fact_sort_group` is the part before the statement,
// shared by every fact of one domain and kind whatever their case.
std::string fact_sort_group(std::string_view domain, std::string_view kind);
std::string fact_sort_key(std::string_view domain, std::string_view kind, std::string_view statement);
// Gives every readable row without a page key its key; unreadable rows keep
// none, so the page is then built from the whole table.
DbResult<void> fill_fact_sort_keys(Connection& conn);

// A row of kFactColumns as a record (disputed false), or the reason it is unreadable.
SqlResult<Fact> fact_from_row(const Statement& row);

// The full form: 15 keys, "ref" is the citation "<id>@v<version>".
void to_json(Json& json, const Fact& fact);
// The citation reference of a fact.
std::string fact_ref(const Fact& fact);

// The sync row form: the full form and the six provenance columns.
Json fact_provenance(Connection& conn, const Fact& fact);

// Compact JSON text of a fields object, a tags list, a sources list or any value.
DbResult<std::string> json_column_text(const Json& value);
DbResult<std::string> json_column_text(const std::vector<std::string>& tags);
DbResult<std::string> json_column_text(const std::vector<Json>& sources);

// The store's timestamp: current UTC time, three fraction digits, "Z".
std::string now_timestamp();

// A copy of `value` with every top-level string member whose key ends in "_at"
// (three characters or more) normalised.
Json normalize_record_timestamps(const Json& value);

// Equality of JSON values where object key order does not matter.
bool json_equal_ignoring_order(const Json& a, const Json& b);

}  // namespace db::facts
