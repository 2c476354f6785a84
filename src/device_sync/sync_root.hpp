#pragma once
// The folder that syncs: the watch root device sync offers to paired
// devices and pulls into (db::get_device_sync_root).
#include <expected>
#include <string>

namespace device_sync {

// Its path, or "no watch root configured yet".
[[nodiscard]] std::expected<std::string, std::string> require_sync_root(const std::string& db_path);

}  // namespace device_sync
