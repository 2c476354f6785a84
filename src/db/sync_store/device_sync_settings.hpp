#pragma once
// The device-sync settings in app_settings: whether sync is on, over the
// generic setting row read and write. Which watch folder sync uses is chosen
// with the watch folders (db/files/watch_roots.hpp).
#include <optional>
#include <string>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// app_settings "device_sync_enabled" holds "1".
DbResult<bool> get_device_sync_enabled(const std::string& db_path);
// Upserts app_settings "device_sync_enabled" to "1" or "0".
DbResult<void> set_device_sync_enabled(const std::string& db_path, bool enabled);

// A row of app_settings; nothing when the row is missing or its value NULL.
DbResult<std::optional<std::string>> get_app_setting(const std::string& db_path, const std::string& key);
DbResult<void> set_app_setting(const std::string& db_path, const std::string& key, const std::string& value);

}  // namespace db
