#include "ingestion/watch/rescan.hpp"

#include "util/background_work.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/facts/fact_merge.hpp"
#include "db/files/file_cache.hpp"
#include "db/files/file_inventory.hpp"
#include "db/files/removal.hpp"
#include "db/files/watch_roots.hpp"
#include "db/graph/graph_links.hpp"
#include "db/postings/postings_sync.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/tasks/tasks.hpp"
#include "ingestion/formats/pdf_text.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "ingestion/index/path_queue.hpp"
#include "mirrors/profile_seed.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"
#include "util/paths.hpp"
#include "vault/file_kinds.hpp"
#include "vault/folder_walk.hpp"
#include "vault/ignore_rules.hpp"

namespace ingestion {

namespace fs = std::filesystem;

namespace {

bool is_existing_dir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// One tombstone purge of a record store: its failure or, when it removed
// any, how many. A failure does not stop the next purge.
void report_purge(std::string_view kind, std::string_view what, const db::DbResult<std::uint64_t>& purged) {
  if (!purged)
    util::console::err(fmt::format("{} tombstone purge failed: {}", kind, db::fmt_db_error_redacted(purged.error())));
  else if (*purged != 0)
    util::console::out(fmt::format("Purged {} {} tombstone(s) older than the retention window", *purged, what));
}

void run_sync_steps(const std::string& folder, const std::string& db_path) {
  mirrors::seed_profile_md(folder, db_path);
  // The manifest refresh and its own tombstone purge come first.
  (void)sync_folder_upkeep_hook.call(folder, db_path);
  report_purge("Task", "task", db::tasks::purge_task_tombstones(db_path));
  report_purge("Fact", "fact", db::facts::purge_fact_tombstones(db_path));
  report_purge("Posting", "posting", db::postings::purge_tombstones(db_path));
}

void start_detached(std::function<void()> body) { util::run_in_background(std::move(body)); }

}  // namespace

void rescan_root(const std::string& root, const std::string& db_path, const platform::AppHandlePtr& app) {
  std::error_code ec;
  const fs::directory_entry root_entry(root, ec);
  if (ec || vault::is_ignored_dir_entry(root_entry)) return;
  // The walk reads ahead: the chunks of several files meet in one encoder
  // pass, which keeps every encoder thread busy where one file cannot.
  IngestBatch batch(db_path, app);
  // A PDF may hold its reader for minutes: it waits for one among the
  // watcher's paths while the walk goes on with the other files.
  const auto readers = std::make_shared<const WatchContext>(WatchContext{db_path, app, ingest_or_update_file, {}});
  vault::walk_folder(root, [&](const vault::WalkEntry& entry) {
    if (entry.type != vault::WalkEntryType::regular_file) return vault::WalkStep::next;
    const std::string path = entry.path.string();
    if (read_by_pdf_reader(path)) {
      hand_over_when_quiet(path, readers, std::chrono::steady_clock::now());
    } else {
      batch.add(path);
    }
    return vault::WalkStep::next;
  });
  batch.flush();
}

namespace {

// Removes the index records of indexed files that are gone from the disk or
// ignored, except under a watch root that is absent right now (an unplugged
// drive keeps its index). Returns how many files were purged; 0 on failure
// (printed).
std::uint64_t purge_stale_records(const std::string& db_path, const std::vector<db::WatchRoot>& roots) {
  auto files = db::list_ingested_files(db_path);
  if (!files) {
    util::console::err("Could not list ingested files for stale-record cleanup: " +
                       db::fmt_db_error_redacted(files.error()));
    return 0;
  }
  struct Root {
    std::string id;
    bool exists;
  };
  std::vector<Root> known;
  for (const auto& row : roots) known.push_back({row.root_id, is_existing_dir(row.root_id)});

  std::vector<std::string> stale;
  for (const auto& entry : *files) {
    auto path_it = entry.find("path");
    if (path_it == entry.end() || !path_it->is_string()) continue;
    const std::string path = path_it->get<std::string>();
    const Root* owner = nullptr;
    for (const Root& root : known)
      if (util::path_is_within(root.id, path) && (!owner || root.id.size() > owner->id.size())) owner = &root;
    if (owner && !owner->exists) continue;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || vault::should_ignore_path(path)) stale.push_back(path);
  }
  auto removed = db::remove_files_from_index(db_path, stale);
  if (!removed) {
    util::console::err("Stale-record purge failed: " + db::fmt_db_error_redacted(removed.error()));
    return 0;
  }
  return stale.size();
}

}  // namespace

void vault_rescan_task(const std::string& db_path, const platform::AppHandlePtr& app) {
  auto roots = db::list_watch_roots(db_path);
  if (!roots) {
    util::console::err("Could not load watch roots for rescan: " + db::fmt_db_error_redacted(roots.error()));
    return;
  }
  util::console::out(fmt::format("Rescanning {} watch root(s)", roots->size()));
  if (auto converted = db::convert_local_fingerprints(db_path); !converted)
    util::console::err("Could not convert local-time file fingerprints: " +
                       db::fmt_db_error_redacted(converted.error()));
  if (const std::uint64_t purged = purge_stale_records(db_path, *roots); purged > 0)
    util::console::out(fmt::format("Cleaned up {} stale file record(s) for files no longer on disk", purged));

  std::optional<std::string> sync_folder;
  if (auto found = db::get_device_sync_root(db_path); found) sync_folder = *found;

  for (std::size_t index = 0; index < roots->size(); ++index) {
    const db::WatchRoot& row = (*roots)[index];
    if (!row.enabled) continue;
    const std::string& root_id = row.root_id;
    const bool is_sync_folder = sync_folder ? util::same_path(root_id, *sync_folder) : index == 0;

    if (is_existing_dir(root_id)) {
      (void)db::set_watch_root_missing(db_path, root_id, false);
      if (is_sync_folder) run_sync_steps(root_id, db_path);
      rescan_root(root_id, db_path, app);
      continue;
    }
    // A sync folder is brought back only where its parent still exists: on
    // an unplugged drive an empty stand-in would read as "every file
    // deleted" and spread that to the paired devices.
    const fs::path parent = fs::path(root_id).parent_path();
    if (!is_sync_folder || parent.empty() || !is_existing_dir(parent.string())) {
      util::console::out("Watch directory missing, flagging rather than recreating: " + root_id);
      (void)db::set_watch_root_missing(db_path, root_id, true);
      continue;
    }
    std::error_code ec;
    fs::create_directories(root_id, ec);
    if (ec) {
      util::console::err(fmt::format("Cannot access watch directory {}: {}", root_id, ec.message()));
      continue;
    }
    run_sync_steps(root_id, db_path);
    rescan_root(root_id, db_path, app);
  }

  if (auto backfill = db::backfill_attended_links(db_path); !backfill)
    util::console::err("Graph backfill after rescan failed: " + db::fmt_db_error_redacted(backfill.error()));
  util::console::out(fmt::format("Vault rescan completed for {} root(s)", roots->size()));
  release_batch_memory();
  rescan_completed_hook.call();
}

util::HookSlot<std::function<void()>> rescan_completed_hook;
util::HookSlot<SyncFolderUpkeep> sync_folder_upkeep_hook;

void start_vault_rescan(const std::string& db_path, const platform::AppHandlePtr& app) {
  start_detached([db_path, app] { vault_rescan_task(db_path, app); });
}

void scan_new_root_task(const std::string& root, const std::string& db_path, const platform::AppHandlePtr& app) {
  start_detached([root, db_path, app] { rescan_root(root, db_path, app); });
}

}  // namespace ingestion
