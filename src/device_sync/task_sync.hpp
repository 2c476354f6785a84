#pragma once
// Task sync: a paired device pulls every task, task tombstone and outcome of
// its peer ("velmorant-drive/task-sync/1") and merges them. The later
// updated_at or deleted_at text wins; the losing version of a task that both
// devices changed is kept as a conflict file in the folder "tasks", and such
// a file is never overwritten.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_sync/endpoint.hpp"
#include "device_sync/wire_records.hpp"
#include "util/json.hpp"

namespace device_sync::task_sync {

// TaskSyncProtocol behind the paired-device gate.
ProtocolHandler task_sync_protocol(std::string db_path);

// The task phase of a sync run with one device, over the node's endpoint:
// pull, merge, insert outcomes. Blocking; never call it on the endpoint's
// thread.
[[nodiscard]] std::expected<TaskSyncStats, std::string> pull_tasks(Endpoint& endpoint, const std::string& db_path,
                                                                   const std::string& sync_root,
                                                                   const std::string& device_id);

// For tests: not for other modules.
// The length, or "task-sync payload exceeds the 16777216-byte cap
// (announced <n> bytes)".
[[nodiscard]] std::expected<std::uint32_t, std::string> check_payload_size(std::uint32_t announced);

// (recurrence parent id, day) of a recurring occurrence: the day is the
// first 10 bytes of start_at, or of due_date when start_at is absent or empty.
std::optional<std::pair<std::string, std::string>> recurrence_occurrence_key(const util::Json& task);

[[nodiscard]] std::expected<void, std::string> merge_remote_tasks(
    const std::string& db_path, const std::string& sync_root, const std::string& peer_device_id,
    const std::string& own_device_id, const std::vector<util::Json>& remote_tasks,
    const std::vector<util::Json>& remote_tombstones, TaskSyncStats& stats);

// Inserts the outcomes this device lacks; one whose task is not here is
// passed over.
[[nodiscard]] std::expected<void, std::string> insert_remote_outcomes(const std::string& db_path,
                                                                      const std::vector<util::Json>& remote_outcomes,
                                                                      TaskSyncStats& stats);

}  // namespace device_sync::task_sync
