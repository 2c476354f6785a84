/*
 * Replaces a file's stored sheets in one transaction: the old rows go first, under the normalised
 * path, then one row per sheet goes in with its headers and cells as JSON text. A failure on the
 * way returns before the commit. query_structured_table later reads that text back.
 */
#include "db/files/structured_tables.hpp"

#include "db/core/store_support.hpp"
#include "util/paths.hpp"
#include "util/uuid.hpp"

namespace db {

DbResult<void> store_structured_tables(const std::string& db_path, std::string_view file_path,
                                       const std::vector<StructuredTable>& tables) {
  const std::string key = util::normalize_path(file_path);
  auto conn = VTRY(open_store(db_path));
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Deferred));
  auto del = VTRY(conn.prepare("DELETE FROM structured_tables WHERE source_file = ?"));
  VTRY_VOID(del.bind(1, key));
  VTRY_VOID(del.run());
  auto insert = VTRY(conn.prepare(
      "INSERT INTO structured_tables (id, source_file, sheet_name, headers, rows, row_count) VALUES (?, ?, ?, ?, ?, "
      "?)"));
  for (const auto& table : tables) {
    util::Json headers = util::Json::array();
    for (const auto& h : table.headers) headers.push_back(h);
    util::Json rows = util::Json::array();
    for (const auto& row : table.rows) rows.push_back(util::Json(row));
    // One prepared insert serves all sheets, so it is reset before the next sheet's values are
    // bound.
    VTRY_VOID(insert.reset());
    const auto row_count = static_cast<std::int64_t>(table.rows.size());
    VTRY_VOID(insert.bind_all(util::uuid_v4(), key, table.sheet_name, util::dump_json(headers), util::dump_json(rows),
                              row_count));
    VTRY_VOID(insert.run());
  }
  return tx.commit();
}

}  // namespace db
