#pragma once
// Sync with one paired device on demand, and the scheduler that passes over
// every paired device in the background. Both run the same three phases in
// order (documents, tasks, records) and write the run log after each. Runs
// with one device never overlap: an on-demand sync and a scheduled pass with
// the same device take turns, so two pulls never install into one folder at
// once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "device_sync/blob_protocol.hpp"
#include "device_sync/wire_records.hpp"
#include "util/json.hpp"

namespace device_sync {

// The answer of the desktop command: the documents stats, then the task
// members or task_sync_error, then the records members or records_sync_error.
// A failed document pull fails the whole run; so does a node that does not
// run (its "not enabled" text, recorded as the document pull's).
[[nodiscard]] std::expected<util::Json, std::string> sync_with_paired_device(const std::string& db_path,
                                                                             const std::string& device_id);

namespace scheduler {

// Starts the scheduler of a node that has just been stored; its passes run
// with that node. It ends at the first check that finds another node in the
// slot (stopped or replaced), so an old scheduler never runs beside a new one.
void start_sync_scheduler(std::string db_path, const BlobsClient& node);
// Wakes every scheduler so one whose node is gone ends at once.
void wake_schedulers();

}  // namespace scheduler

// For tests: not for other modules.
// The three phases, each given the node the run holds (its endpoint and blob
// store), the database, the folder that syncs and the device id. Blocking;
// each sends its own progress events. A phase left empty fails with
// kPhaseMissingText.
struct SyncPhases {
  std::function<std::expected<SyncStats, std::string>(const BlobsClient& node, const std::string& db_path,
                                                      const std::string& sync_root, const std::string& device_id)>
      documents;
  std::function<std::expected<TaskSyncStats, std::string>(const BlobsClient& node, const std::string& db_path,
                                                          const std::string& sync_root, const std::string& device_id)>
      tasks;
  std::function<std::expected<RecordsSyncStats, std::string>(const BlobsClient& node, const std::string& db_path,
                                                             const std::string& sync_root,
                                                             const std::string& device_id)>
      records;
};
inline constexpr std::string_view kPhaseMissingText = "not available in this build yet";

// The phases this build has; the process starts with them.
SyncPhases this_build_phases();
// Replaces the process's phases (tests install their own).
void set_sync_phases(SyncPhases phases);

namespace scheduler {

// When a pass is due: at least `max_age` since the last pass began, or a
// local change newer than that pass that has been quiet for `quiet`.
struct Timing {
  std::chrono::milliseconds period{15'000};
  std::int64_t max_age_secs = 300;
  std::int64_t quiet_secs = 10;
};
bool pass_due(std::int64_t now, std::int64_t last_pass, std::int64_t last_change, const Timing& timing);

// One pass over every paired, unrevoked device with `node`; failures are
// printed, kept in the run log and logged once per change of text.
void run_scheduled_pass(const std::string& db_path, const BlobsClient& node);

// Tests shorten the clock of later starts.
void set_timing(Timing timing);
// How many scheduler threads are still running.
std::size_t live_schedulers();

}  // namespace scheduler

}  // namespace device_sync
