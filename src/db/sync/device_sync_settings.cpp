/*
 * Keeps the device sync switch, lists the paired devices and picks the sync root, all from the
 * SQLite store at the given path. Each call opens the store anew and nothing is held in memory
 * between calls, so they can come in any order. The switch and the root are text values in a
 * key-value table, read through one helper.
 */
#include "db/sync/device_sync_settings.hpp"

#include "db/core/store_support.hpp"
#include "db/files/watch_roots.hpp"
#include "util/paths.hpp"

namespace db {

namespace {

// A missing key is an empty optional and not an error, so each caller picks its own default.
DbResult<std::optional<std::string>> read_setting(const std::string& db_path, const char* key) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("SELECT value FROM app_settings WHERE key = ?"));
  VTRY_VOID(stmt.bind(1, key));
  if (!VTRY(stmt.step())) return std::optional<std::string>{};
  return stmt.column_optional_text(0);
}

util::Json nullable_text(const Statement& stmt, int col) {
  return stmt.is_null(col) ? util::Json(nullptr) : util::Json(stmt.column_text(col));
}

}  // namespace

DbResult<bool> get_device_sync_enabled(const std::string& db_path) {
  const auto value = VTRY(read_setting(db_path, "device_sync_enabled"));
  // Only the exact text "1" means on; a missing row or "true" reads as off.
  return value && *value == "1";
}

DbResult<void> set_device_sync_enabled(const std::string& db_path, bool enabled) {
  auto conn = VTRY(open_store(db_path));
  auto stmt =
      VTRY(conn.prepare("INSERT INTO app_settings (key, value) VALUES ('device_sync_enabled', ?) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  VTRY_VOID(stmt.bind(1, enabled ? "1" : "0"));
  return stmt.run();
}

DbResult<std::vector<util::Json>> list_paired_devices(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  // Revoked devices are listed too, told apart by a non-null revoked_at. SQLite puts a null
  // paired_at last in this order.
  auto stmt = VTRY(
      conn.prepare("SELECT device_id, label, paired_at, last_seen_at, last_synced_at, revoked_at FROM paired_devices "
                   "ORDER BY paired_at DESC"));
  std::vector<util::Json> devices;
  while (VTRY(stmt.step())) {
    util::Json device = util::Json::object();
    device["device_id"] = stmt.column_text(0);
    device["label"] = nullable_text(stmt, 1);
    device["paired_at"] = nullable_text(stmt, 2);
    device["last_seen_at"] = nullable_text(stmt, 3);
    device["last_synced_at"] = nullable_text(stmt, 4);
    device["revoked_at"] = nullable_text(stmt, 5);
    devices.push_back(std::move(device));
  }
  return devices;
}

DbResult<std::optional<std::string>> get_device_sync_root(const std::string& db_path) {
  const auto roots = VTRY(list_watch_roots(db_path));
  const auto setting = VTRY(read_setting(db_path, "device_sync_root"));
  const std::vector<std::string> ids = watch_root_ids(roots);
  if (setting) {
    // The stored path counts only while it matches a current root, and that root's own spelling is
    // returned. Otherwise the first root is used.
    for (const auto& id : ids) {
      if (util::same_path(id, *setting)) return std::optional<std::string>(id);
    }
  }
  if (ids.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(ids.front());
}

}  // namespace db
