#include "db/sync_store/sync_manifest.hpp"

#include "db/core/store_support.hpp"

namespace db {

namespace {

constexpr std::string_view kUpsertRow =
    "INSERT INTO sync_manifest (relative_path, content_hash, size, mtime, updated_at, deleted_at, mtime_ns, inode) "
    "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, NULL, ?, ?) ON CONFLICT(relative_path) DO UPDATE SET "
    "content_hash = excluded.content_hash, size = excluded.size, mtime = excluded.mtime, "
    "updated_at = CURRENT_TIMESTAMP, deleted_at = NULL, mtime_ns = excluded.mtime_ns, inode = excluded.inode";

constexpr std::string_view kRowColumns =
    "SELECT relative_path, content_hash, size, mtime, updated_at, deleted_at, mtime_ns, inode FROM sync_manifest";

std::optional<std::int64_t> identity_part(const std::optional<ManifestFileIdentity>& identity,
                                          std::int64_t ManifestFileIdentity::*part) {
  if (!identity) return std::nullopt;
  return (*identity).*part;
}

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
  if (!stmt.is_null(6) && !stmt.is_null(7)) identity = ManifestFileIdentity{stmt.column_int(6), stmt.column_int(7)};
  return ManifestRowRead{stmt.column_text(0), stmt.column_text(1), stmt.column_int(2), stmt.column_int(3),
                         !stmt.is_null(5), identity};
}

}  // namespace

DbResult<std::vector<ManifestRowRead>> list_sync_manifest_rows(const std::string& db_path, bool include_deleted) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(listing_sql(include_deleted)));
  std::vector<ManifestRowRead> rows;
  while (VTRY(stmt.step())) rows.push_back(VTRY(read_row_fields(stmt)));
  return rows;
}

DbResult<std::optional<ManifestRowRead>> get_manifest_row(const std::string& db_path, const std::string& relative_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(prepare_bound(conn, std::string(kRowColumns) + " WHERE relative_path = ?", relative_path));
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
  if (rows.empty()) return {};
  auto conn = VTRY(open_store(db_path));
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  auto stmt = VTRY(conn.prepare(kUpsertRow));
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

DbResult<int> mark_manifest_deleted(const std::string& db_path, const std::string& relative_path) {
  return run_counted(db_path,
                     "UPDATE sync_manifest SET deleted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP, "
                     "mtime = CAST(strftime('%s', 'now') AS INTEGER) WHERE relative_path = ? AND deleted_at IS NULL",
                     relative_path);
}

DbResult<int> clear_sync_manifest(const std::string& db_path) {
  return run_counted(db_path, "DELETE FROM sync_manifest");
}

DbResult<int> remove_manifest_entry(const std::string& db_path, const std::string& relative_path) {
  return run_counted(db_path, "DELETE FROM sync_manifest WHERE relative_path = ?", relative_path);
}

DbResult<int> purge_manifest_conflict_paths(const std::string& db_path) {
  return run_counted(db_path,
                     "DELETE FROM sync_manifest WHERE relative_path LIKE '%.conflict' OR "
                     "relative_path LIKE '%.conflict.%'");
}

DbResult<int> purge_sync_manifest_tombstones(const std::string& db_path, std::int64_t retention_days) {
  return run_counted(db_path,
                     "DELETE FROM sync_manifest WHERE deleted_at IS NOT NULL AND deleted_at < datetime('now', ?)",
                     "-" + std::to_string(retention_days) + " days");
}

}  // namespace db
