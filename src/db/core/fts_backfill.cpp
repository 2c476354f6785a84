/*
 * Fills the full-text index with stored embeddings rows it lacks. Row counts decide whether work
 * is needed, then one insert adds the missing rowids.
 */
#include "db/core/fts_backfill.hpp"

#include "util/console.hpp"
#include "util/expected.hpp"

namespace db {

namespace {
SqlResult<std::int64_t> count(Connection& conn, std::string_view sql) {
  auto stmt = VTRY(conn.prepare(sql));
  auto row = VTRY(stmt.step());
  return row ? stmt.column_int(0) : 0;
}
}  // namespace

DbResult<void> backfill_fts_index(Connection& conn) {
  auto total = VTRY(count(conn, "SELECT COUNT(*) FROM embeddings"));
  if (total == 0) return {};
  // If this table can't be read, the count falls back to the index itself.
  auto indexed = count(conn, "SELECT COUNT(*) FROM embeddings_fts_docsize");
  if (!indexed) {
    indexed = count(conn, "SELECT COUNT(*) FROM embeddings_fts");
    if (!indexed) return std::unexpected(DbError::query(indexed.error()));
  }
  // Only totals are compared, not which rows are indexed.
  if (*indexed >= total) return {};
  auto first = conn.exec(
      "INSERT INTO embeddings_fts(rowid, content) SELECT e.rowid, e.content FROM embeddings e WHERE e.rowid NOT IN "
      "(SELECT id FROM embeddings_fts_docsize)");
  // The retry finds missing rows through the index's own rowids; only its failure is reported.
  if (!first) {
    auto second = conn.exec(
        "INSERT INTO embeddings_fts(rowid, content) SELECT e.rowid, e.content FROM embeddings e WHERE e.rowid NOT IN "
        "(SELECT rowid FROM embeddings_fts)");
    if (!second) return std::unexpected(DbError::query("embeddings FTS backfill: " + second.error().message));
  }
  util::console::out("Backfilled embeddings_fts index (" + std::to_string(total) + " chunks)");
  return {};
}

}  // namespace db
