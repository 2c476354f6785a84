#include "db/graph/entity_queries.hpp"

#include "db/graph/entities.hpp"
#include "db/graph/graph_support.hpp"
#include "util/text.hpp"

namespace db {

using util::Json;

namespace {

DbResult<std::vector<Json>> entity_rows(Statement& stmt) {
  std::vector<Json> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(DbError::query(row.error()));
    if (!*row) break;
    auto entity = entity_row_to_json(stmt);
    if (!entity) return std::unexpected(DbError::query(entity.error()));
    out.push_back(std::move(*entity));
  }
  return out;
}

}  // namespace

DbResult<std::pair<std::vector<Json>, std::uint64_t>> search_entities(const std::string& db_path,
                                                                      std::string_view name, std::int64_t limit,
                                                                      std::int64_t offset) {
  auto conn = graph::open_graph_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  const std::string pattern = graph::like_contains(name);
  auto total = graph::query_int(
      *conn, "SELECT COUNT(*) FROM entities WHERE LOWER(display_name) LIKE ?1 ESCAPE '\\' OR LOWER(entity_id) "
      "LIKE ?1 ESCAPE '\\'", pattern);
  if (!total) return std::unexpected(total.error());
  auto stmt = graph::prepare_bound(*conn,
                                   "SELECT entity_id, entity_type, display_name, metadata FROM entities WHERE "
                                   "LOWER(display_name) LIKE ?1 ESCAPE '\\' OR LOWER(entity_id) LIKE ?1 ESCAPE '\\' ORDER BY display_name "
                                   "ASC, entity_id ASC LIMIT ?2 OFFSET ?3",
                                   pattern, limit, offset);
  if (!stmt) return std::unexpected(stmt.error());
  auto page = entity_rows(*stmt);
  if (!page) return std::unexpected(page.error());
  return std::pair{std::move(*page), static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0))};
}

DbResult<std::vector<Json>> get_entities(const std::string& db_path, std::int64_t limit) {
  auto conn = graph::open_graph_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = graph::prepare_bound(*conn,
                                   "SELECT entity_id, entity_type, display_name, metadata FROM entities WHERE "
                                   "entity_type != 'Data_Source' ORDER BY entity_type ASC, display_name ASC LIMIT ?",
                                   limit);
  if (!stmt) return std::unexpected(stmt.error());
  return entity_rows(*stmt);
}

DbResult<std::vector<Json>> get_entities_by_type(const std::string& db_path, std::string_view entity_type) {
  auto conn = graph::open_graph_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = graph::prepare_bound(
      *conn, "SELECT entity_id, display_name, metadata FROM entities WHERE entity_type = ?", entity_type);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Json> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(DbError::query(row.error()));
    if (!*row) break;
    if (stmt->column_type(0) != graph::kText || stmt->column_type(1) != graph::kText ||
        (stmt->column_type(2) != graph::kText && stmt->column_type(2) != graph::kNull)) {
      return std::unexpected(DbError::query("Invalid column type in entity row"));
    }
    Json entity = Json::object();
    entity["entity_id"] = stmt->column_text(0);
    entity["display_name"] = stmt->column_text(1);
    if (auto text = stmt->column_optional_text(2)) {
      auto parsed = util::parse_json(*text);
      entity["metadata"] = parsed ? std::move(*parsed) : Json("Invalid JSON: " + *text);
    }
    entity["entity_type"] = entity_type;
    out.push_back(std::move(entity));
  }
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
