#pragma once
// The device-sync settings and paired devices as the file index reads them:
// whether sync is on, which watch folder it uses, and the paired devices.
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

// Every paired device (device_id, label, paired_at, last_seen_at,
// last_synced_at, revoked_at), newest paired_at first, revoked included.
DbResult<std::vector<util::Json>> list_paired_devices(const std::string& db_path);

// The watch folder device sync uses: the first watch root (in list order,
// enabled or not) that is the same folder as the "device_sync_root" setting;
// else the first watch root; nothing when there is no watch root.
DbResult<std::optional<std::string>> get_device_sync_root(const std::string& db_path);

}  // namespace db
