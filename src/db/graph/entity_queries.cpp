/*
 * Answers the list queries over the entities table: a paged text search, a limited listing and a
 * lookup by type. Each opens the store, binds its values and gathers rows into JSON objects. The
 * first two share one row reader, while the lookup by type builds its objects itself.
 */
#include "db/graph/entity_queries.hpp"

#include "db/graph/entities.hpp"
#include "db/graph/graph_support.hpp"
#include "util/text.hpp"

namespace db {

using util::Json;

namespace {

// Expects a bound statement with the four columns entity_row_to_json reads by position. One
// unreadable row fails the whole list.
DbResult<std::vector<Json>> entity_rows(Statement& stmt) {
  std::vector<Json> out;
  for (;;) {
    auto row = VTRY(stmt.step());
    if (!row) break;
    auto entity = VTRY(entity_row_to_json(stmt));
    out.push_back(std::move(entity));
  }
  return out;
}

}  // namespace

DbResult<std::pair<std::vector<Json>, std::uint64_t>> search_entities(const std::string& db_path,
                                                                      std::string_view name, std::int64_t limit,
                                                                      std::int64_t offset) {
  auto conn = VTRY(open_store(db_path));
  const std::string pattern = like_contains(util::to_lower(name), LikeWildcards::Keep);
  // Uses the same condition as the page query but no limit, so it counts all matches: with 45
  // matches, limit 20 and offset 40, the page holds 5 and the total is 45. Change both conditions
  // together.
  auto total = VTRY(query_int(conn,
                              "SELECT COUNT(*) FROM entities WHERE LOWER(display_name) LIKE ?1 ESCAPE '\\' OR "
                              "LOWER(entity_id) LIKE ?1 ESCAPE '\\'",
                              pattern));
  // The id breaks ties between equal display names; without it rows could repeat or go missing
  // between pages.
  auto stmt = VTRY(prepare_bound(conn,
                                 "SELECT entity_id, entity_type, display_name, metadata FROM entities WHERE "
                                 "LOWER(display_name) LIKE ?1 ESCAPE '\\' OR LOWER(entity_id) LIKE ?1 ESCAPE '\\' "
                                 "ORDER BY display_name ASC, entity_id ASC LIMIT ?2 OFFSET ?3",
                                 pattern, limit, offset));
  auto page = VTRY(entity_rows(stmt));
  return std::pair{std::move(page), static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0))};
}

// Data_Source rows are left out before the limit applies, so they take up none of it.
DbResult<std::vector<Json>> get_entities(const std::string& db_path, std::int64_t limit) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(prepare_bound(conn,
                                 "SELECT entity_id, entity_type, display_name, metadata FROM entities WHERE "
                                 "entity_type != 'Data_Source' ORDER BY entity_type ASC, display_name ASC LIMIT ?",
                                 limit));
  return entity_rows(stmt);
}

DbResult<std::vector<Json>> get_entities_by_type(const std::string& db_path, std::string_view entity_type) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(
      prepare_bound(conn, "SELECT entity_id, display_name, metadata FROM entities WHERE entity_type = ?", entity_type));
  std::vector<Json> out;
  for (;;) {
    auto row = VTRY(stmt.step());
    if (!row) break;
    // This query selects three columns, so entity_row_to_json, which expects the type second,
    // cannot read its rows.
    if (stmt.column_type(0) != kSqlText || stmt.column_type(1) != kSqlText ||
        (stmt.column_type(2) != kSqlText && stmt.column_type(2) != kSqlNull)) {
      return std::unexpected(DbError::query("Invalid column type in entity row"));
    }
    Json entity = Json::object();
    entity["entity_id"] = stmt.column_text(0);
    entity["display_name"] = stmt.column_text(1);
    if (auto text = stmt.column_optional_text(2)) {
      auto parsed = util::parse_json(*text);
      // Text that does not parse is returned with a prefix, whereas entity_row_to_json returns it
      // bare.
      entity["metadata"] = parsed ? std::move(*parsed) : Json("Invalid JSON: " + *text);
    }
    entity["entity_type"] = entity_type;
    out.push_back(std::move(entity));
  }
  // An empty match yields one object with status "empty_result", so callers must look at that
  // field rather than at the size of the list.
  if (out.empty()) {
    Json empty = Json::object();
    empty["message"] = "No " + std::string(entity_type) + " entities found";
    empty["entity_type"] = entity_type;
    empty["status"] = "empty_result";
    out.push_back(std::move(empty));
  }
  return out;
}

}  // namespace db
