/*
 * Reads and writes the file_cache table, one row per normalised path. Writers go through
 * write_row, which replaces the row, and the two readers compare a caller's modification text and
 * size with what is stored. Each function opens its own connection, so a check and a later mark
 * are separate steps and not one transaction. Times are compared as text, which is why
 * convert_local_fingerprints brings older rows into the UTC form.
 */
#include "db/files/file_cache.hpp"

#include "db/core/store_support.hpp"
#include "util/paths.hpp"
#include "vault/fingerprint.hpp"
#include <utility>
#include <vector>

namespace db {

namespace {

DbError bad_column(const char* column) {
  return DbError::query(std::string("Invalid column type for ") + column + " in file_cache");
}

// A reason selects the 'skipped' statement and no reason the 'indexed' one. As the row is
// replaced, marking a skipped file as indexed also clears its old reason.
DbResult<void> write_row(const std::string& db_path, std::string_view file_path, std::string_view last_modified,
                         std::int64_t size, std::optional<std::string_view> skip_reason) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      skip_reason ? "INSERT OR REPLACE INTO file_cache (file_path, last_modified, file_size, index_status, "
                    "skip_reason) VALUES (?, ?, ?, 'skipped', ?)"
                  : "INSERT OR REPLACE INTO file_cache (file_path, last_modified, file_size, index_status, "
                    "skip_reason) VALUES (?, ?, ?, 'indexed', NULL)"));
  VTRY_VOID(stmt.bind_all(util::normalize_path(file_path), std::string(last_modified), size));
  // Only the 'skipped' statement has a fourth parameter, so the reason is bound only there.
  if (skip_reason) VTRY_VOID(stmt.bind(4, *skip_reason));
  return stmt.run();
}

}  // namespace

DbResult<bool> cached_file_state(const std::string& db_path, std::string_view file_path,
                                 std::string_view last_modified, std::int64_t size) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("SELECT last_modified, file_size FROM file_cache WHERE file_path = ?"));
  VTRY_VOID(stmt.bind(1, util::normalize_path(file_path)));
  // A file without a row counts as not matching, while a NULL in a stored row is reported as an
  // error below.
  if (!VTRY(stmt.step())) return false;
  if (stmt.is_null(0)) return std::unexpected(bad_column("last_modified"));
  if (stmt.is_null(1)) return std::unexpected(bad_column("file_size"));
  // Both values must be equal to the byte: the same instant written with another offset counts as
  // a change.
  return stmt.column_text(0) == last_modified && stmt.column_int(1) == size;
}

DbResult<std::optional<std::string>> cached_skip_reason(const std::string& db_path, std::string_view file_path,
                                                        std::string_view last_modified, std::int64_t size) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "SELECT skip_reason FROM file_cache WHERE file_path = ?1 AND last_modified = ?2 AND file_size = ?3 AND "
      "index_status = 'skipped'"));
  VTRY_VOID(stmt.bind_all(util::normalize_path(file_path), std::string(last_modified), size));
  // No row means the file is unknown, was indexed, or has changed since it was skipped; the caller
  // cannot tell these apart.
  if (!VTRY(stmt.step())) return std::optional<std::string>{};
  return stmt.column_optional_text(0);
}

DbResult<void> mark_file_indexed(const std::string& db_path, std::string_view file_path,
                                 std::string_view last_modified, std::int64_t size) {
  return write_row(db_path, file_path, last_modified, size, std::nullopt);
}

DbResult<void> mark_file_skipped(const std::string& db_path, std::string_view file_path,
                                 std::string_view last_modified, std::int64_t size, std::string_view reason) {
  return write_row(db_path, file_path, last_modified, size, reason);
}

DbResult<void> delete_file_cache_entry(const std::string& db_path, std::string_view file_path) {
  auto conn = VTRY(open_store(db_path));
  // Both tests use the same parameter, so it is bound once. The second also finds a row stored
  // with backslashes, which the normalised key alone would not match.
  auto stmt = VTRY(conn.prepare("DELETE FROM file_cache WHERE file_path = ?1 OR REPLACE(file_path, '\\', '/') = ?1"));
  VTRY_VOID(stmt.bind(1, util::normalize_path(file_path)));
  return stmt.run();
}

DbResult<std::size_t> convert_local_fingerprints(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  // Takes the write lock before reading, so no other connection can change a row between the
  // select and its update.
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  // The rows are collected first and the select is closed before the updates begin, so the scan
  // never walks over rows it is changing.
  std::vector<std::pair<std::string, std::string>> rewrites;  // path, UTC text
  {
    auto select = VTRY(
        conn.prepare("SELECT file_path, last_modified FROM file_cache WHERE last_modified NOT LIKE '%+00:00'"));
    while (VTRY(select.step()))
      if (auto utc = vault::fingerprint_time_as_utc(select.column_text(1)))
        rewrites.emplace_back(select.column_text(0), std::move(*utc));
  }
  auto update = VTRY(conn.prepare("UPDATE file_cache SET last_modified = ? WHERE file_path = ?"));
  for (const auto& [path, utc] : rewrites) {
    VTRY_VOID(update.reset());
    VTRY_VOID(update.bind_all(utc, path));
    VTRY_VOID(update.run());
  }
  VTRY_VOID(tx.commit());
  return rewrites.size();
}

}  // namespace db
