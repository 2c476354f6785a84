#pragma once
// The device-sync settings in app_settings: whether sync is on and which
// watch folder it uses, over the generic setting row read and write.
#include <optional>
#include <string>
#include <vector>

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

// Chooses the sync root among the watch folders: the folder's own root_id is
// stored. Refuses a path that is no watch folder, a disabled folder and one
// that is not a directory on disk now (in that order), leaving the setting.
DbResult<void> set_device_sync_root(const std::string& db_path, const std::string& root_id);

// The watch folder device sync uses: the first watch root (in list order,
// enabled or not) that is the same folder as the "device_sync_root" setting;
// else the first watch root; nothing when there is no watch root.
DbResult<std::optional<std::string>> get_device_sync_root(const std::string& db_path);

}  // namespace db
