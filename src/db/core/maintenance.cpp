/*
 * Opens the store at a given path for one small job: emptying the file cache, or reading the
 * stored CREATE text of its tables as JSON.
 */
#include "db/core/maintenance.hpp"

#include <string>
#include <vector>

#include "db/core/connection.hpp"
#include "db/core/store_support.hpp"
#include "util/expected.hpp"

namespace db {

namespace {
DbResult<void> exec_query(Connection& conn, std::string_view sql) {
  VTRY_VOID(conn.exec(sql));
  return {};
}
}  // namespace

DbResult<void> clear_file_cache(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  return exec_query(conn, "DELETE FROM file_cache");
}

DbResult<std::vector<util::Json>> dump_schema(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  // The FTS virtual tables and the shadow tables behind them have type 'table' as well, so they
  // are listed beside the ordinary ones.
  auto stmt = VTRY(conn.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
  std::vector<util::Json> tables;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;
    util::Json entry = util::Json::object();
    entry["name"] = stmt.column_text(0);
    entry["sql"] = stmt.column_text(1);
    tables.push_back(std::move(entry));
  }
  return tables;
}

}  // namespace db
