/*
 * Keeps the sync switch as a text row in app_settings, on top of a general read and upsert by key
 * that each open their own connection.
 */
#include "db/sync_store/device_sync_settings.hpp"

#include "db/core/store_support.hpp"

namespace db {

DbResult<std::optional<std::string>> get_app_setting(const std::string& db_path, const std::string& key) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("SELECT value FROM app_settings WHERE key = ?"));
  VTRY_VOID(stmt.bind(1, key));
  if (!VTRY(stmt.step())) return std::optional<std::string>{};
  return stmt.column_optional_text(0);
}

DbResult<void> set_app_setting(const std::string& db_path, const std::string& key, const std::string& value) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  VTRY_VOID(stmt.bind_all(key, value));
  return stmt.run();
}

DbResult<bool> get_device_sync_enabled(const std::string& db_path) {
  const auto value = VTRY(get_app_setting(db_path, "device_sync_enabled"));
  // Only the exact text "1" means on: a missing row, a NULL, "0" or "true" all read as off, while
  // a database error is still returned as an error.
  return value && *value == "1";
}

DbResult<void> set_device_sync_enabled(const std::string& db_path, bool enabled) {
  return set_app_setting(db_path, "device_sync_enabled", enabled ? "1" : "0");
}

}  // namespace db
