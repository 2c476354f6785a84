/*
 * Keeps the manifest of synced files, serves it whole or as the changes since a position, and
 * remembers how far each peer's manifest was pulled. Writes share one upsert that also revives
 * tombstones; deletions turn live rows into tombstones, which stay until a purge, a clear or an
 * outright removal. Reads share one column list that is decoded by index, either into JSON or into
 * plain fields. The generation and change_seq behind incremental reads are only read by these
 * statements, so the schema has to keep them current.
 */
#include "db/sync_store/sync_manifest.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include "db/core/store_support.hpp"
#include "util/hash.hpp"

namespace db {

namespace {

// The identity columns are overwritten even when the new values are NULL, so an old file identity
// can never stay beside a new hash.
constexpr std::string_view kUpsertRow =
    "INSERT INTO sync_manifest (relative_path, content_hash, size, mtime, updated_at, deleted_at, mtime_ns, inode) "
    "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, NULL, ?, ?) ON CONFLICT(relative_path) DO UPDATE SET "
    "content_hash = excluded.content_hash, size = excluded.size, mtime = excluded.mtime, "
    "updated_at = CURRENT_TIMESTAMP, deleted_at = NULL, mtime_ns = excluded.mtime_ns, inode = excluded.inode";

// The column order is a contract: check_not_null, read_row and read_row_fields address these
// columns by index 0 to 7, so a change here must be made in all three.
constexpr std::string_view kRowColumns =
    "SELECT relative_path, content_hash, size, mtime, updated_at, deleted_at, mtime_ns, inode FROM sync_manifest";

// Picks one member of an optional identity for binding. Without an identity both parts come out
// empty, so the two columns become NULL together.
std::optional<std::int64_t> identity_part(const std::optional<ManifestFileIdentity>& identity,
                                          std::int64_t ManifestFileIdentity::*part) {
  if (!identity) return std::nullopt;
  return (*identity).*part;
}

// Covers the first five columns, relative_path to updated_at. The other three may be NULL:
// deleted_at is NULL on a live row, and the identity parts are NULL when none was recorded.
DbResult<void> check_not_null(const Statement& stmt) {
  for (int col = 0; col < 5; ++col)
    if (stmt.is_null(col)) return std::unexpected(DbError::query("sync_manifest row has a NULL " + stmt.column_name(col)));
  return {};
}

DbResult<util::Json> read_row(const Statement& stmt) {
  VTRY_VOID(check_not_null(stmt));
  util::Json row = util::Json::object();
  row["relative_path"] = stmt.column_text(0);
  row["content_hash"] = stmt.column_text(1);
  row["size"] = stmt.column_int(2);
  row["mtime"] = stmt.column_int(3);
  row["updated_at"] = stmt.column_text(4);
  row["deleted_at"] = text_or_null(stmt, 5);
  return row;
}

// The counter's token joined with the database file's identity: a copy of
// the file put in its place (a restore) carries the token but is another file.
DbResult<std::optional<ManifestPosition>> position_of(Connection& conn) {
  auto stmt = conn.prepare("SELECT token, generation FROM sync_manifest_state");
  // A prepare that fails, as it does when the table is missing, counts as having no position, and
  // so does an empty table. An error while stepping is still returned.
  if (!stmt || !VTRY(stmt->step())) return std::optional<ManifestPosition>{};
  std::string identity = stmt->column_text(0);
  struct stat st{};
  // The name is empty for an in-memory or temporary database; the token then stands alone, as it
  // also does when stat fails.
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (file && *file && ::stat(file, &st) == 0)
    identity += "@" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Token "abc" on device 5 with inode 77 is hashed as "abc@5:77". The first 32 hex digits, 128
  // bits, give a name of fixed length.
  return std::optional<ManifestPosition>(ManifestPosition{util::sha256_hex(identity).substr(0, 32), stmt->column_int(1)});
}

std::string listing_sql(bool include_deleted) {
  return std::string(kRowColumns) + (include_deleted ? "" : " WHERE deleted_at IS NULL") + " ORDER BY relative_path ASC";
}

template <typename... Args>
DbResult<int> run_counted(const std::string& db_path, std::string_view sql, const Args&... args) {
  auto conn = VTRY(open_store(db_path));
  return run(conn, sql, args...);
}

}  // namespace

DbResult<std::optional<util::Json>> get_manifest_entry(const std::string& db_path,
                                                       const std::string& relative_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(prepare_bound(conn, std::string(kRowColumns) + " WHERE relative_path = ?", relative_path));
  if (!VTRY(stmt.step())) return std::optional<util::Json>{};
  return std::optional<util::Json>(VTRY(read_row(stmt)));
}

DbResult<std::vector<util::Json>> list_sync_manifest(const std::string& db_path, bool include_deleted) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(listing_sql(include_deleted)));
  std::vector<util::Json> rows;
  while (VTRY(stmt.step())) rows.push_back(VTRY(read_row(stmt)));
  return rows;
}

namespace {

DbResult<ManifestRowRead> read_row_fields(const Statement& stmt) {
  VTRY_VOID(check_not_null(stmt));
  std::optional<ManifestFileIdentity> identity;
  // The identity counts only when both parts are stored; a row with just one of them is read as
  // having none.
  if (!stmt.is_null(6) && !stmt.is_null(7)) identity = ManifestFileIdentity{stmt.column_int(6), stmt.column_int(7)};
  return ManifestRowRead{stmt.column_text(0), stmt.column_text(1), stmt.column_int(2),
                         stmt.column_int(3),  !stmt.is_null(5),    identity};
}

}  // namespace

DbResult<std::vector<ManifestRowRead>> list_sync_manifest_rows(const std::string& db_path, bool include_deleted) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(listing_sql(include_deleted)));
  std::vector<ManifestRowRead> rows;
  while (VTRY(stmt.step())) rows.push_back(VTRY(read_row_fields(stmt)));
  return rows;
}

// INDEXED BY makes the prepare fail when that index is missing, so renaming it in the schema
// breaks incremental reads. The full listing includes tombstones, so deletions reach the caller in
// both modes.
DbResult<ManifestRead> read_sync_manifest(const std::string& db_path, const std::optional<ManifestPosition>& since) {
  auto conn = VTRY(open_store(db_path));
  // Holds the position and the rows to one snapshot. Otherwise a write landing between the two
  // reads could put rows in the result that the reported generation does not cover.
  auto tx = VTRY(Transaction::begin(conn));
  ManifestRead read;
  // With this database at generation 40, a since of 37 selects the rows whose change_seq is above
  // 37, and 40 is still an incremental read. A since of 41, a negative one or another database
  // name falls back to every row.
  read.position = VTRY(position_of(conn));
  // A generation beyond this database's own was counted by another file
  // under the same token (the state before a restore, say).
  read.changes_only = since && read.position && since->database == read.position->database &&
                      since->generation >= 0 && since->generation <= read.position->generation;
  // The few changed rows by their index, sorted afterwards: walking the
  // table in path order to find them would read every row.
  auto stmt = VTRY(conn.prepare(read.changes_only ? std::string(kRowColumns) +
                                                        " INDEXED BY idx_sync_manifest_change_seq "
                                                        "WHERE change_seq > ? ORDER BY relative_path ASC"
                                                  : listing_sql(true)));
  // Only the query for changes has a placeholder; the full listing takes no binding.
  if (read.changes_only) VTRY_VOID(stmt.bind_all(since->generation));
  while (VTRY(stmt.step())) read.rows.push_back(VTRY(read_row_fields(stmt)));
  VTRY_VOID(tx.commit());
  return read;
}

DbResult<std::vector<ManifestRowRead>> get_manifest_rows(const std::string& db_path,
                                                         const std::vector<std::string>& paths) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(std::string(kRowColumns) + " WHERE relative_path = ?"));
  std::vector<ManifestRowRead> rows;
  // Rows come back in the order of the given paths, not sorted, and a path given twice yields its
  // row twice.
  for (const auto& path : paths) {
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind_all(path));
    if (VTRY(stmt.step())) rows.push_back(VTRY(read_row_fields(stmt)));
  }
  return rows;
}

DbResult<std::optional<ManifestPosition>> get_pull_position(const std::string& db_path, const std::string& device_id) {
  auto conn = VTRY(open_store(db_path));
  // The stored position is matched against the current local database name. Otherwise a database
  // put back to an older state would skip peer changes that it no longer holds.
  const auto local = VTRY(position_of(conn));
  if (!local) return std::optional<ManifestPosition>{};
  auto stmt = VTRY(prepare_bound(conn,
                                 "SELECT peer_database, peer_generation FROM sync_manifest_positions "
                                 "WHERE device_id = ? AND local_database = ?",
                                 device_id, local->database));
  if (!VTRY(stmt.step())) return std::optional<ManifestPosition>{};
  return std::optional<ManifestPosition>(ManifestPosition{stmt.column_text(0), stmt.column_int(1)});
}

DbResult<void> set_pull_position(const std::string& db_path, const std::string& device_id,
                                 const std::optional<ManifestPosition>& peer) {
  auto conn = VTRY(open_store(db_path));
  const auto local = VTRY(position_of(conn));
  // A record without a local name could not be matched by get_pull_position, so the earlier one is
  // removed here too. The next read then finds no position.
  if (!peer || !local) {
    VTRY(run(conn, "DELETE FROM sync_manifest_positions WHERE device_id = ?", device_id));
    return {};
  }
  // There is one row per device, so recording from a replaced database file overwrites the
  // position the former file left.
  VTRY(run(conn,
           "INSERT INTO sync_manifest_positions (device_id, peer_database, peer_generation, local_database) "
           "VALUES (?, ?, ?, ?) ON CONFLICT(device_id) DO UPDATE SET peer_database = excluded.peer_database, "
           "peer_generation = excluded.peer_generation, local_database = excluded.local_database",
           device_id, peer->database, peer->generation, local->database));
  return {};
}

DbResult<std::optional<ManifestRowRead>> get_manifest_row(const std::string& db_path,
                                                          const std::string& relative_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(prepare_bound(conn, std::string(kRowColumns) + " WHERE relative_path = ?", relative_path));
  // A missing row is an ordinary empty result, while a row with a NULL in a required column is an
  // error.
  if (!VTRY(stmt.step())) return std::optional<ManifestRowRead>{};
  return std::optional<ManifestRowRead>(VTRY(read_row_fields(stmt)));
}

DbResult<void> upsert_manifest_entry(const std::string& db_path, const std::string& relative_path,
                                     const std::string& content_hash, std::int64_t size, std::int64_t mtime,
                                     std::optional<ManifestFileIdentity> identity) {
  VTRY_VOID(run_counted(db_path, kUpsertRow, relative_path, content_hash, size, mtime,
                        identity_part(identity, &ManifestFileIdentity::mtime_ns),
                        identity_part(identity, &ManifestFileIdentity::inode)));
  return {};
}

DbResult<void> upsert_manifest_entries(const std::string& db_path, const std::vector<ManifestRowWrite>& rows) {
  // Nothing to write means no connection and no write lock.
  if (rows.empty()) return {};
  auto conn = VTRY(open_store(db_path));
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  auto stmt = VTRY(conn.prepare(kUpsertRow));
  // The rows are applied in order, so when a path occurs twice the later row stands. A failure
  // returns before the commit below, which is what keeps a partial batch out.
  for (const auto& row : rows) {
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind_all(row.relative_path, row.content_hash, row.size, row.mtime,
                            identity_part(row.identity, &ManifestFileIdentity::mtime_ns),
                            identity_part(row.identity, &ManifestFileIdentity::inode)));
    VTRY_VOID(stmt.run());
  }
  VTRY_VOID(tx.commit());
  return {};
}

// The hash and size stay on the tombstone, so it still tells which content was deleted. strftime
// yields text, hence the cast to keep mtime an integer. The filter on deleted_at makes a second
// call return 0.
DbResult<int> mark_manifest_deleted(const std::string& db_path, const std::string& relative_path) {
  return run_counted(db_path,
                     "UPDATE sync_manifest SET deleted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP, "
                     "mtime = CAST(strftime('%s', 'now') AS INTEGER) WHERE relative_path = ? AND deleted_at IS NULL",
                     relative_path);
}

// For "a/b" this takes "a/b" and "a/b/c", but not "a/b.txt" ('.' sorts before '/') or "a/bc". A
// range, unlike LIKE, does not treat '%' or '_' in a file name as a wildcard. An empty path does
// not stand for the whole folder: it matches only an empty path and paths starting with '/'.
DbResult<int> mark_manifest_deleted_at_or_below(const std::string& db_path, const std::string& relative_path) {
  // The paths below sort between "<path>/" and "<path>0" ('0' follows '/').
  return run_counted(db_path,
                     "UPDATE sync_manifest SET deleted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP, "
                     "mtime = CAST(strftime('%s', 'now') AS INTEGER) WHERE (relative_path = ?1 OR (relative_path >= "
                     "?1 || '/' AND relative_path < ?1 || '0')) AND deleted_at IS NULL",
                     relative_path);
}

// Tombstones go as well, so earlier deletions are no longer listed. The recorded pull positions
// live in another table and are not touched by this statement.
DbResult<int> clear_sync_manifest(const std::string& db_path) {
  return run_counted(db_path, "DELETE FROM sync_manifest");
}

DbResult<int> remove_manifest_entry(const std::string& db_path, const std::string& relative_path) {
  return run_counted(db_path, "DELETE FROM sync_manifest WHERE relative_path = ?", relative_path);
}

// "notes.conflict.txt" and "a.CONFLICT" match, while "conflicts.txt" does not, because the dot
// before the word is required.
DbResult<int> purge_manifest_conflict_paths(const std::string& db_path) {
  return run_counted(db_path,
                     "DELETE FROM sync_manifest WHERE relative_path LIKE '%.conflict' OR "
                     "relative_path LIKE '%.conflict.%'");
}

// A retention of 30 becomes the modifier "-30 days". CURRENT_TIMESTAMP and datetime() write the
// same UTC text form, so comparing them as text follows time order. Once a tombstone is purged, a
// peer that has not pulled since the deletion can no longer learn of it from this table.
DbResult<int> purge_sync_manifest_tombstones(const std::string& db_path, std::int64_t retention_days) {
  return run_counted(db_path,
                     "DELETE FROM sync_manifest WHERE deleted_at IS NOT NULL AND deleted_at < datetime('now', ?)",
                     "-" + std::to_string(retention_days) + " days");
}

}  // namespace db
