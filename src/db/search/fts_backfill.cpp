#include "db/search/fts_backfill.hpp"

#include "util/console.hpp"
#include "util/expected.hpp"

namespace db {

namespace {

template <typename... Args>
SqlResult<std::int64_t> count(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = VTRY(conn.prepare(sql));
  VTRY_VOID(stmt.bind_all(args...));
  auto row = VTRY(stmt.step());
  return row ? stmt.column_int(0) : 0;
}

// The chunks above `rowid` and their keyword-index entries: equal counts mean
// each has its entry. The index's own row list when it keeps one (docsize),
// else the index itself.
DbResult<bool> range_indexed(Connection& conn, std::int64_t rowid) {
  const auto total = VTRY(count(conn, "SELECT COUNT(*) FROM embeddings WHERE rowid > ?", rowid));
  if (total == 0) return true;
  auto indexed = count(conn, "SELECT COUNT(*) FROM embeddings_fts_docsize WHERE id > ?", rowid);
  if (!indexed) indexed = count(conn, "SELECT COUNT(*) FROM embeddings_fts WHERE rowid > ?", rowid);
  if (!indexed) return std::unexpected(DbError::query(indexed.error()));
  return *indexed >= total;
}

// What the backfill's counts found: the highest chunk row id (read before the
// counts, so every row up to it is in what they count), the chunks, and
// whether each has its entry.
struct IndexCheck {
  std::int64_t top = 0;
  std::int64_t total = 0;
  bool complete = true;
  bool stale = false;  // entries of rows that are gone (replaced without their delete trigger)
};

DbResult<IndexCheck> check_index(Connection& conn, std::optional<std::int64_t> checked_through) {
  IndexCheck check;
  check.top = VTRY(count(conn, "SELECT COALESCE(MAX(rowid), 0) FROM embeddings"));
  if (checked_through && VTRY(range_indexed(conn, *checked_through))) return check;
  check.total = VTRY(count(conn, "SELECT COUNT(*) FROM embeddings"));
  if (check.total == 0) return check;
  auto indexed = count(conn, "SELECT COUNT(*) FROM embeddings_fts_docsize");
  if (!indexed) {
    indexed = count(conn, "SELECT COUNT(*) FROM embeddings_fts");
    if (!indexed) return std::unexpected(DbError::query(indexed.error()));
  }
  check.stale = *indexed > check.total;
  check.complete = *indexed == check.total;
  return check;
}

}  // namespace

DbResult<std::optional<std::int64_t>> fts_index_complete(Connection& conn, std::optional<std::int64_t> checked_through) {
  const auto check = VTRY(check_index(conn, checked_through));
  return check.complete ? std::optional(check.top) : std::nullopt;
}

DbResult<std::int64_t> backfill_fts_index(Connection& conn, std::optional<std::int64_t> checked_through) {
  const auto check = VTRY(check_index(conn, checked_through));
  if (check.complete) return check.top;
  if (check.stale) {
    // Such an entry cannot be taken out alone (that needs the text it was
    // made from): the index is made again from the chunks.
    if (auto rebuilt = conn.exec("INSERT INTO embeddings_fts(embeddings_fts) VALUES ('rebuild')"); !rebuilt)
      return std::unexpected(DbError::query("embeddings FTS rebuild: " + rebuilt.error().message));
    util::console::out("Rebuilt embeddings_fts index (" + std::to_string(check.total) + " chunks)");
    return check.top;
  }
  auto first = conn.exec(
      "INSERT INTO embeddings_fts(rowid, content) SELECT e.rowid, e.content FROM embeddings e WHERE e.rowid NOT IN "
      "(SELECT id FROM embeddings_fts_docsize)");
  if (!first) {
    auto second = conn.exec(
        "INSERT INTO embeddings_fts(rowid, content) SELECT e.rowid, e.content FROM embeddings e WHERE e.rowid NOT IN "
        "(SELECT rowid FROM embeddings_fts)");
    if (!second) return std::unexpected(DbError::query("embeddings FTS backfill: " + second.error().message));
  }
  util::console::out("Backfilled embeddings_fts index (" + std::to_string(check.total) + " chunks)");
  return check.top;
}

}  // namespace db
