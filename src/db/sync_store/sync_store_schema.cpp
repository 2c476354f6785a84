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
    "    inode INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_sync_manifest_deleted ON sync_manifest(deleted_at);";

constexpr std::string_view kSyncAgreedHashes =
    "CREATE TABLE IF NOT EXISTS sync_agreed_hashes (\n"
    "    device_id TEXT NOT NULL,\n"
    "    relative_path TEXT NOT NULL,\n"
    "    content_hash TEXT NOT NULL,\n"
    "    PRIMARY KEY (device_id, relative_path)\n"
    ");";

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
                               "ALTER TABLE sync_manifest ADD COLUMN inode INTEGER"});
  return {};
}

}  // namespace

const SchemaPart kSyncStoreSchema{"sync_store", create, upgrade};

}  // namespace db
