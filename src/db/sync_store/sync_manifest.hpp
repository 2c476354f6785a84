#pragma once
// The sync_manifest table: one row per file under the folder that syncs,
// keyed by its "/"-separated path relative to that folder, with the BLAKE3
// hash of its content (also its blob id), size and mtime in Unix seconds,
// and, where the writer could vouch for it, the file identity under which
// the hash was read (see ManifestFileIdentity). A
// row with deleted_at set is a tombstone: it carries the deletion to paired
// devices, and its mtime is then the deletion time. Each call opens its own
// connection and runs one autocommit statement (upsert_manifest_entries runs
// its rows in one transaction); read-then-write sequences of callers are not
// atomic.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// The manifest's rows, ascending relative_path in byte order (tombstones
// only with include_deleted), read straight into fields for callers that go
// through the whole manifest (a JSON object per row is most of the cost
// there).
// The modification time to the nanosecond and the inode of the file whose
// content the row's hash was read from: while size, both and the whole-second
// mtime still match, the file is taken as unchanged without reading it.
struct ManifestFileIdentity {
  std::int64_t mtime_ns = 0;  // since 1970
  std::int64_t inode = 0;
  bool operator==(const ManifestFileIdentity&) const = default;
};

struct ManifestRowRead {
  std::string relative_path;
  std::string content_hash;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  bool deleted = false;  // deleted_at is set
  std::optional<ManifestFileIdentity> identity;
};
DbResult<std::vector<ManifestRowRead>> list_sync_manifest_rows(const std::string& db_path, bool include_deleted);
// One path's row, tombstone or live, read the same way.
DbResult<std::optional<ManifestRowRead>> get_manifest_row(const std::string& db_path, const std::string& relative_path);

// Where this database's manifest stands: `database` names this database
// file (a random token kept in it, and the file's identity, so a restored
// or re-encrypted file is another database), `generation` is the number of
// its latest change a paired device can see.
struct ManifestPosition {
  std::string database;
  std::int64_t generation = 0;
  bool operator==(const ManifestPosition&) const = default;
};

// The position and the rows as of one moment. Every row; or, when `since`
// names this database at a generation it has reached, only the rows changed
// after it (tombstones included), and `changes_only` says so. Ascending
// relative_path. No position when the database has no change counter.
struct ManifestRead {
  std::optional<ManifestPosition> position;
  std::vector<ManifestRowRead> rows;
  bool changes_only = false;
};
DbResult<ManifestRead> read_sync_manifest(const std::string& db_path, const std::optional<ManifestPosition>& since);

// The rows of `paths` (an absent row is left out), on one connection.
DbResult<std::vector<ManifestRowRead>> get_manifest_rows(const std::string& db_path,
                                                         const std::vector<std::string>& paths);

// The peer's position this database pulled up to from `device_id`, while it
// was recorded by this same database file; nothing otherwise.
DbResult<std::optional<ManifestPosition>> get_pull_position(const std::string& db_path, const std::string& device_id);
// Records it (nothing forgets it).
DbResult<void> set_pull_position(const std::string& db_path, const std::string& device_id,
                                 const std::optional<ManifestPosition>& peer);

// Writes the row live (a tombstone comes back to life) with updated_at now;
// a row written without an identity has none (its file is read again by
// the next rescan).
DbResult<void> upsert_manifest_entry(const std::string& db_path, const std::string& relative_path,
                                     const std::string& content_hash, std::int64_t size, std::int64_t mtime,
                                     std::optional<ManifestFileIdentity> identity = std::nullopt);

struct ManifestRowWrite {
  std::string relative_path;
  std::string content_hash;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<ManifestFileIdentity> identity;
};
// upsert_manifest_entry for each row, all in one transaction: every row is
// written or none.
DbResult<void> upsert_manifest_entries(const std::string& db_path, const std::vector<ManifestRowWrite>& rows);
// Tombstones a live row (mtime becomes the database's current Unix second);
// a tombstone keeps its first deletion time. Returns the rows changed.
DbResult<int> mark_manifest_deleted(const std::string& db_path, const std::string& relative_path);
// mark_manifest_deleted of the path and of every path below it (a folder
// that went).
DbResult<int> mark_manifest_deleted_at_or_below(const std::string& db_path, const std::string& relative_path);

DbResult<int> clear_sync_manifest(const std::string& db_path);
// Removes a path's row outright, live or not, so not even its deletion travels.
DbResult<int> remove_manifest_entry(const std::string& db_path, const std::string& relative_path);
// Rows whose path ends in ".conflict" or contains ".conflict." (ASCII case
// ignored), live or not.
DbResult<int> purge_manifest_conflict_paths(const std::string& db_path);
// Tombstones whose deleted_at lies more than `retention_days` days back.
DbResult<int> purge_sync_manifest_tombstones(const std::string& db_path, std::int64_t retention_days);

// For tests: not for other modules.
// The rows as objects {relative_path, content_hash, size, mtime, updated_at,
// deleted_at (text or null)} in this key order. A NULL in any column but
// deleted_at is an error.
DbResult<std::optional<util::Json>> get_manifest_entry(const std::string& db_path, const std::string& relative_path);
// Ascending relative_path in byte order; tombstones only with include_deleted.
DbResult<std::vector<util::Json>> list_sync_manifest(const std::string& db_path, bool include_deleted);

}  // namespace db
