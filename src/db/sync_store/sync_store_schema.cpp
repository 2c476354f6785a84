#include "db/sync_store/sync_store_schema.hpp"

#include "util/expected.hpp"

namespace db {

namespace {

constexpr std::string_view kAppSettings =
    "CREATE TABLE IF NOT EXISTS app_settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT\n"
    ")";

constexpr std::string_view kPairedDevices =
    "CREATE TABLE IF NOT EXISTS paired_devices (\n"
    "    device_id TEXT PRIMARY KEY,\n"
    "    label TEXT,\n"
    "    paired_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    last_seen_at DATETIME,\n"
    "    revoked_at DATETIME\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_paired_devices_revoked ON paired_devices(revoked_at);";

constexpr std::string_view kSyncManifest =
    "CREATE TABLE IF NOT EXISTS sync_manifest (\n"
    "    relative_path TEXT PRIMARY KEY,\n"
    "    content_hash TEXT NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    mtime INTEGER NOT NULL,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    deleted_at DATETIME,\n"
    "    mtime_ns INTEGER,\n"
    "    inode INTEGER,\n"
    "    change_seq INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_sync_manifest_deleted ON sync_manifest(deleted_at);";

// Every change a paired device can see (a row added, or its path, content,
// size, time or deletion changed) takes the next number of one counter, so a
// device that pulled up to a number is answered with the rows changed since.
// The counter never falls behind the clock in microseconds: an older copy of
// the file put back in place still numbers its next changes above anything
// a device saw before. The counter row's token is random per database. A row removed outright
// (re-based folder, purged tombstone) leaves the pulls' positions behind it
// with nothing to say about that path, so those positions are dropped.
constexpr std::string_view kSyncManifestChanges =
    "CREATE TABLE IF NOT EXISTS sync_manifest_state (\n"
    "    token TEXT NOT NULL,\n"
    "    generation INTEGER NOT NULL\n"
    ");\n"
    "INSERT INTO sync_manifest_state (token, generation)\n"
    "    SELECT lower(hex(randomblob(16))), 0 WHERE NOT EXISTS (SELECT 1 FROM sync_manifest_state);\n"
    "CREATE INDEX IF NOT EXISTS idx_sync_manifest_change_seq ON sync_manifest(change_seq);\n"
    "CREATE TABLE IF NOT EXISTS sync_manifest_positions (\n"
    "    device_id TEXT PRIMARY KEY,\n"
    "    peer_database TEXT NOT NULL,\n"
    "    peer_generation INTEGER NOT NULL,\n"
    "    local_database TEXT NOT NULL\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS sync_manifest_change_ai AFTER INSERT ON sync_manifest BEGIN\n"
    "    UPDATE sync_manifest_state SET generation =\n"
    "        MAX(generation + 1, CAST((julianday('now') - 2440587.5) * 86400000000.0 AS INTEGER));\n"
    "    UPDATE sync_manifest SET change_seq = (SELECT generation FROM sync_manifest_state) WHERE rowid = NEW.rowid;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS sync_manifest_change_au\n"
    "    AFTER UPDATE OF relative_path, content_hash, size, mtime, deleted_at ON sync_manifest\n"
    "    WHEN NEW.relative_path IS NOT OLD.relative_path OR NEW.content_hash IS NOT OLD.content_hash\n"
    "      OR NEW.size IS NOT OLD.size OR NEW.mtime IS NOT OLD.mtime\n"
    "      OR (NEW.deleted_at IS NULL) <> (OLD.deleted_at IS NULL)\n"
    "BEGIN\n"
    "    UPDATE sync_manifest_state SET generation =\n"
    "        MAX(generation + 1, CAST((julianday('now') - 2440587.5) * 86400000000.0 AS INTEGER));\n"
    "    UPDATE sync_manifest SET change_seq = (SELECT generation FROM sync_manifest_state) WHERE rowid = NEW.rowid;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS sync_manifest_change_ad AFTER DELETE ON sync_manifest BEGIN\n"
    "    DELETE FROM sync_manifest_positions;\n"
    "END;";

constexpr std::string_view kSyncAgreedHashes =
    "CREATE TABLE IF NOT EXISTS sync_agreed_hashes (\n"
    "    device_id TEXT NOT NULL,\n"
    "    relative_path TEXT NOT NULL,\n"
    "    content_hash TEXT NOT NULL,\n"
    "    deleted INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (device_id, relative_path)\n"
    ");";

// The contents this device's own row of a path has had (its own edits and
// the versions it installed), the latest of them last by seq; "" stands for
// a deletion. A peer's version this device held since the two last agreed
// is older than this device's: only this side changed the path since. Kept
// for the latest 32 changes of each path; a row removed outright takes its
// history with it (so a new row starts one). Nothing of it travels.
constexpr std::string_view kSyncHeldHashes =
    "CREATE TABLE IF NOT EXISTS sync_held_hashes (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    relative_path TEXT NOT NULL,\n"
    "    content_hash TEXT NOT NULL,\n"
    "    UNIQUE (relative_path, content_hash)\n"
    ");\n"
    "INSERT OR IGNORE INTO sync_held_hashes (relative_path, content_hash)\n"
    "    SELECT relative_path, content_hash FROM sync_manifest\n"
    "    WHERE deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM sync_held_hashes);\n"
    "CREATE TRIGGER IF NOT EXISTS sync_held_hashes_ai AFTER INSERT ON sync_manifest\n"
    "    WHEN NEW.deleted_at IS NULL\n"
    "BEGIN\n"
    "    INSERT OR REPLACE INTO sync_held_hashes (relative_path, content_hash)\n"
    "        VALUES (NEW.relative_path, NEW.content_hash);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS sync_held_hashes_au AFTER UPDATE OF content_hash, deleted_at ON sync_manifest\n"
    "    WHEN NEW.content_hash IS NOT OLD.content_hash OR (NEW.deleted_at IS NULL) <> (OLD.deleted_at IS NULL)\n"
    "BEGIN\n"
    "    DELETE FROM sync_held_hashes WHERE relative_path = NEW.relative_path\n"
    "        AND content_hash = CASE WHEN NEW.deleted_at IS NULL THEN NEW.content_hash ELSE '' END;\n"
    "    INSERT INTO sync_held_hashes (relative_path, content_hash)\n"
    "        VALUES (NEW.relative_path, CASE WHEN NEW.deleted_at IS NULL THEN NEW.content_hash ELSE '' END);\n"
    "    DELETE FROM sync_held_hashes WHERE relative_path = NEW.relative_path AND seq <= (\n"
    "        SELECT seq FROM sync_held_hashes WHERE relative_path = NEW.relative_path\n"
    "        ORDER BY seq DESC LIMIT 1 OFFSET 32);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS sync_held_hashes_ad AFTER DELETE ON sync_manifest BEGIN\n"
    "    DELETE FROM sync_held_hashes WHERE relative_path = OLD.relative_path;\n"
    "END;";

DbResult<void> create(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "app_settings table", kAppSettings));
  VTRY_VOID(exec_schema(conn, "paired_devices table", kPairedDevices));
  VTRY_VOID(exec_schema(conn, "sync_manifest table", kSyncManifest));
  return exec_schema(conn, "sync_agreed_hashes table", kSyncAgreedHashes);
}

DbResult<void> upgrade(Connection& conn) {
  run_ignoring_failures(conn, {"ALTER TABLE paired_devices ADD COLUMN relay_url TEXT",
                               "ALTER TABLE paired_devices ADD COLUMN direct_addresses TEXT",
                               "ALTER TABLE paired_devices ADD COLUMN last_synced_at DATETIME"});
  // A file's identity beside its hash, so a rescan reads only what moved.
  run_ignoring_failures(conn, {"ALTER TABLE sync_manifest ADD COLUMN mtime_ns INTEGER",
                               "ALTER TABLE sync_manifest ADD COLUMN inode INTEGER",
                               "ALTER TABLE sync_manifest ADD COLUMN change_seq INTEGER"});
  // Whether the agreed version is a deletion; rows written before say content.
  run_ignoring_failures(conn, {"ALTER TABLE sync_agreed_hashes ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0"});
  VTRY_VOID(exec_schema(conn, "sync_manifest changes", kSyncManifestChanges));
  return exec_schema(conn, "sync_held_hashes table", kSyncHeldHashes);
}

}  // namespace

const SchemaPart kSyncStoreSchema{"sync_store", create, upgrade};

}  // namespace db
