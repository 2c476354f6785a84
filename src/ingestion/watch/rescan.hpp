#pragma once
// Bringing the index back in step with the disk: walking one watch root, the
// vault rescan over every enabled root with the purge of records of files
// that are gone, and the housekeeping of the folder that syncs.
#include <functional>
#include <string>

#include "platform/app_handle.hpp"
#include "util/hook_slot.hpp"

namespace ingestion {

// Called after each vault rescan has ended (any thread). The desktop start-up
// uses it to repeat the UI address below the indexing lines.
extern util::HookSlot<std::function<void()>> rescan_completed_hook;

// Starts vault_rescan_task on a detached thread.
void start_vault_rescan(const std::string& db_path, const platform::AppHandlePtr& app);

// One rescan_root over a folder just added, on a detached thread.
void scan_new_root_task(const std::string& root, const std::string& db_path, const platform::AppHandlePtr& app);

// Device sync's upkeep of the folder that syncs (manifest refresh and its
// tombstone purge), run after profile.md is seeded and before the stores'
// tombstone purges. It reports its own failures.
using SyncFolderUpkeep = std::function<void(const std::string& sync_folder, const std::string& db_path)>;
extern util::HookSlot<SyncFolderUpkeep> sync_folder_upkeep_hook;

// For tests: not for other modules.
// Walks `root` depth-first without following links or entering ignored
// folders, and hands every file to ingest_or_update_file on this thread, a
// batch of files at a time (IngestBatch).
void rescan_root(const std::string& root, const std::string& db_path, const platform::AppHandlePtr& app);

// The whole rescan, run on a thread of its own: purge, every enabled root
// (missing ones flagged, never recreated unless it is the sync folder and its
// parent exists), the sync-folder steps, the ATTENDED backfill. Reports on
// the console only.
void vault_rescan_task(const std::string& db_path, const platform::AppHandlePtr& app);

}  // namespace ingestion
