#include "db/sync_store/device_sync_settings.hpp"

#include <filesystem>

#include "db/core/store_support.hpp"
#include "db/files/watch_roots.hpp"
#include "util/paths.hpp"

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
  return value && *value == "1";
}

DbResult<void> set_device_sync_enabled(const std::string& db_path, bool enabled) {
  return set_app_setting(db_path, "device_sync_enabled", enabled ? "1" : "0");
}

DbResult<void> set_device_sync_root(const std::string& db_path, const std::string& root_id) {
  const auto roots = VTRY(list_watch_roots(db_path));
  for (const auto& root : roots) {
    if (!util::same_path(root.root_id, root_id)) continue;
    if (!root.enabled) return std::unexpected(DbError::query("'" + root.root_id + "' is disabled"));
    std::error_code ec;
    if (!std::filesystem::is_directory(root.root_id, ec)) {
      return std::unexpected(
          DbError::query("'" + root.root_id + "' is not available right now (is the drive connected?)"));
    }
    return set_app_setting(db_path, "device_sync_root", root.root_id);
  }
  return std::unexpected(DbError::query("'" + root_id + "' is not a watch folder"));
}

DbResult<std::optional<std::string>> get_device_sync_root(const std::string& db_path) {
  const auto roots = VTRY(list_watch_roots(db_path));
  const auto setting = VTRY(get_app_setting(db_path, "device_sync_root"));
  const std::vector<std::string> ids = watch_root_ids(roots);
  if (setting) {
    for (const auto& id : ids) {
      if (util::same_path(id, *setting)) return std::optional<std::string>(id);
    }
  }
  if (ids.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(ids.front());
}

}  // namespace db
