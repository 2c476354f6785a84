#pragma once
// The run log of device sync (the last run of each phase per device, kept in
// app_settings "device_sync_last_runs") and the status report built from it
// for agents. Texts written to the log lose their dial diagnostic and the
// path of the folder that syncs.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "device_sync/wire_records.hpp"
#include "util/json.hpp"

namespace device_sync::status {

void record_documents_run(const std::string& db_path, std::string_view sync_root, const std::string& device_id,
                          const std::expected<SyncStats, std::string>& result);
void record_task_run(const std::string& db_path, std::string_view sync_root, const std::string& device_id,
                     const std::expected<TaskSyncStats, std::string>& result);
void record_records_run(const std::string& db_path, std::string_view sync_root, const std::string& device_id,
                        const std::expected<RecordsSyncStats, std::string>& result);

// {state, enabled_in_settings, summary, any_problem, devices, revoked_devices,
// synced_root, unsynced_roots}, with the state "on" when `running` (the
// node holds it steady meanwhile: get_sync_status in node.hpp); devices by
// their first 8 id characters and folders by their last path component. A
// database failure gives its redacted text.
[[nodiscard]] std::expected<util::Json, std::string> sync_status_report(const std::string& db_path, bool running);

// For tests: not for other modules.
inline constexpr const char* kLastRunsSetting = "device_sync_last_runs";

// Cut before " [dialed"; the folder (as given, with "/" and with "\") becomes "<vault>".
std::string redact_vault_path(std::string_view text, std::string_view sync_root);

}  // namespace device_sync::status
