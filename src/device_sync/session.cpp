/*
 * Runs the document, task and record phases with paired devices, either on request for one device
 * or from a background scheduler for all of them. Both ways take the same lock per device and
 * write each phase's result to the run log, but they treat failures differently. A requested run
 * ends when documents fail, while a scheduled one goes on to the next phase unless the failure was
 * a timeout. The scheduler is a detached thread tied to one node: it sleeps, checks that its node
 * is still the running one, and starts a pass when enough time has gone by or local changes have
 * settled. The phases can be replaced at run time, and each run works with the copy it took at its
 * start.
 */
#include "device_sync/session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "db/core/error.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/activity.hpp"
#include "device_sync/local_change.hpp"
#include "device_sync/node.hpp"
#include "device_sync/pull/document_pull.hpp"
#include "device_sync/records_sync.hpp"
#include "device_sync/status.hpp"
#include "device_sync/sync_root.hpp"
#include "device_sync/task_sync.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"

namespace device_sync {

using util::Json;

namespace {

util::Mutex phases_mutex;
// Replaced as a whole by set_sync_phases; read through phases(), which copies it under the lock.
// No lock is therefore held while a phase runs, and a replacement reaches only runs that start
// later.
SyncPhases installed_phases GUARDED_BY(phases_mutex) = this_build_phases();

SyncPhases phases() {
  util::MutexLock lock(phases_mutex);
  return installed_phases;
}

// One lock per device id, so the phases of two runs with one device never
// interleave; runs with different devices go on side by side. It orders runs
// and guards no member, so it is a plain std::mutex.
std::shared_ptr<std::mutex> device_lock(const std::string& device_id) {
  // Guards the map alone and is released before the caller waits for the device's own mutex, so a
  // long run with one device does not hold up lookups for others.
  static util::Mutex map_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks GUARDED_BY(map_mutex);
  util::MutexLock lock(map_mutex);
  // The first lookup of an id leaves an empty pointer in the map, which is filled at once. Entries
  // are never removed, so every caller with the same id gets the same mutex.
  auto& slot = locks[device_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The node a run holds, or why there is none.
using NodeLookup = std::expected<BlobsClient, std::string>;

// Turns a missing phase or a missing node into an ordinary error of that phase, so the callers can
// log it like any other failure. The missing phase is reported first when both are absent.
template <typename Stats, typename Phase>
[[nodiscard]] std::expected<Stats, std::string> run_phase(const Phase& phase, const NodeLookup& node,
                                                          const std::string& db_path, const std::string& sync_root,
                                                          const std::string& device_id) {
  if (!phase) return std::unexpected(std::string(kPhaseMissingText));
  if (!node) return std::unexpected(node.error());
  return phase(*node, db_path, sync_root, device_id);
}

// Each phase run and written to the run log, as every run does.
[[nodiscard]] std::expected<SyncStats, std::string> documents_phase(const SyncPhases& steps, const NodeLookup& node,
                                                                    const std::string& db_path,
                                                                    const std::string& sync_root,
                                                                    const std::string& device_id) {
  auto result = run_phase<SyncStats>(steps.documents, node, db_path, sync_root, device_id);
  // Recorded before the result is looked at, so failures reach the run log as well, including
  // those where the phase never started.
  status::record_documents_run(db_path, sync_root, device_id, result);
  return result;
}
[[nodiscard]] std::expected<TaskSyncStats, std::string> tasks_phase(const SyncPhases& steps, const NodeLookup& node,
                                                                    const std::string& db_path,
                                                                    const std::string& sync_root,
                                                                    const std::string& device_id) {
  auto result = run_phase<TaskSyncStats>(steps.tasks, node, db_path, sync_root, device_id);
  status::record_task_run(db_path, sync_root, device_id, result);
  return result;
}
[[nodiscard]] std::expected<RecordsSyncStats, std::string> records_phase(const SyncPhases& steps,
                                                                         const NodeLookup& node,
                                                                         const std::string& db_path,
                                                                         const std::string& sync_root,
                                                                         const std::string& device_id) {
  auto result = run_phase<RecordsSyncStats>(steps.records, node, db_path, sync_root, device_id);
  status::record_records_run(db_path, sync_root, device_id, result);
  return result;
}

}  // namespace

SyncPhases this_build_phases() {
  // The order must match the members of SyncPhases: documents, tasks, records. The document pull
  // takes the whole client, while the other two need its endpoint alone and dereference it, so a
  // client handed to them must have one.
  return SyncPhases{pull::pull_documents,
                    [](const BlobsClient& node, const std::string& db_path, const std::string& sync_root,
                       const std::string& device_id) {
                      return task_sync::pull_tasks(*node.endpoint, db_path, sync_root, device_id);
                    },
                    [](const BlobsClient& node, const std::string& db_path, const std::string& sync_root,
                       const std::string& device_id) {
                      return records_sync::pull_records(*node.endpoint, db_path, sync_root, device_id);
                    }};
}

void set_sync_phases(SyncPhases phases) {
  util::MutexLock lock(phases_mutex);
  installed_phases = std::move(phases);
}

std::expected<Json, std::string> sync_with_paired_device(const std::string& db_path, const std::string& device_id) {
  // Checked before waiting for the device, so a call without a sync root fails at once even while
  // another run is busy.
  auto root = require_sync_root(db_path);
  if (!root) return std::unexpected(root.error());
  const std::string& sync_root = *root;
  const auto steps = phases();
  const auto held = device_lock(device_id);
  // Blocks until an earlier run with this device is over and is held through all three phases.
  // `held` is declared first, so it outlives the lock on its mutex.
  std::lock_guard turn(*held);
  // Taken once the run's turn came: every phase of it works with this node.
  const NodeLookup node = running_blobs_client();

  // The one phase whose failure ends the run with an error. Without a running node the run ends
  // here too, since run_phase passes on the reason.
  auto documents = documents_phase(steps, node, db_path, sync_root, device_id);
  if (!documents) {
    log_sync_activity(kDocumentSync, device_id, documents.error());
    return std::unexpected(documents.error());
  }
  // Single files may fail while the phase succeeds; they are logged and the run continues.
  if (!documents->failed.empty()) log_sync_activity(kDocumentSync, device_id, summarize_skipped_files(documents->failed));
  Json answer = Json(*documents);

  auto tasks = tasks_phase(steps, node, db_path, sync_root, device_id);
  if (!tasks) {
    util::console::err("task-sync with " + device_id + " failed (document sync above is unaffected): " + tasks.error());
    log_sync_activity(kTaskSync, device_id, tasks.error());
    // A failed task phase adds this key in place of the task counts, and the records phase still
    // runs. The caller must look for it, as the answer as a whole counts as a success.
    answer["task_sync_error"] = tasks.error();
  } else {
    // Read back from the JSON form so that the values keep their wire shape. `conflicts` and
    // `conflict_backups` get a task_ prefix in the shared answer.
    const Json t = Json(*tasks);
    answer["tasks_inserted"] = t["tasks_inserted"];
    answer["tasks_updated"] = t["tasks_updated"];
    answer["tasks_deleted"] = t["tasks_deleted"];
    answer["task_conflicts"] = t["conflicts"];
    answer["task_conflict_backups"] = t["conflict_backups"];
    answer["outcomes_inserted"] = t["outcomes_inserted"];
  }

  auto records = records_phase(steps, node, db_path, sync_root, device_id);
  if (!records) {
    util::console::err("records-sync with " + device_id + " failed (earlier sync passes unaffected): " +
                       records.error());
    log_sync_activity(kRecordsSync, device_id, records.error());
    answer["records_sync_error"] = records.error();
  } else {
    const Json r = Json(*records);
    // Copied flat next to the keys of the earlier phases, where an equal key would replace the
    // earlier value. New fields of the record stats therefore need names of their own.
    for (const auto& [key, value] : r.items()) answer[key] = value;
  }
  return answer;
}

namespace scheduler {

namespace {

// Seconds since the epoch at which the latest pass began, shared by all schedulers of the process.
// The initial 0 makes the first check find a pass long overdue.
std::atomic<std::int64_t> last_pass{0};
std::atomic<std::size_t> live{0};

util::Mutex timing_mutex;
Timing current_timing GUARDED_BY(timing_mutex);

// Wakes sleeping schedulers early; each wake bumps the count. Never
// destroyed: a detached scheduler may still wait on it while the process ends.
struct WakeSignal {
  // Guards `wakes`, and is also the lock that sleepers wait with.
  util::Mutex mutex;
  std::condition_variable_any signal;
  std::uint64_t wakes GUARDED_BY(mutex) = 0;
};
WakeSignal& waker() {
  static auto* w = new WakeSignal;
  return *w;
}

std::uint64_t wake_count() {
  util::MutexLock lock(waker().mutex);
  return waker().wakes;
}

// Sleeps for `period`, or less when a wake came after `seen` was read.
void sleep_or_wake(std::chrono::milliseconds period, std::uint64_t seen) {
  util::MutexLock lock(waker().mutex);
  // Comparing counts instead of waiting for a bare notification keeps early wakes from being lost.
  // If `seen` is 3 and a wake makes it 4 before the wait begins, the sleep ends at once; a
  // spurious wakeup leaves the count at 3 and sleeps on.
  waker().signal.wait_for(lock, period, [&]() REQUIRES(waker().mutex) { return waker().wakes != seen; });
}

std::int64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch reads as 0, so the times compared in pass_due are not negative on
  // this side.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string count(std::size_t n) { return std::to_string(n); }

// A device that timed out in one phase would most likely hold the next ones
// as long: the pass goes on to the next device instead.
bool gave_up(const std::string& device, std::string_view phase, const std::string& error) {
  // Other errors return false and let the next phase try.
  if (!is_timeout(error)) return false;
  util::console::err("scheduled device-sync with " + device + " timed out in the " + std::string(phase) +
                     " phase; going on to the next device");
  return true;
}

// Takes the lock that sync_with_paired_device takes, so a scheduled run waits for a requested one
// with the same device. The node was fixed by the caller for the whole pass. Nothing is returned:
// each phase reports through the console and the logs, and a timeout only cuts this device short.
void pass_over_device(const NodeLookup& node, const std::string& db_path, const std::string& sync_root,
                      const std::string& device, const SyncPhases& steps) {
  const auto held = device_lock(device);
  std::lock_guard turn(*held);

  auto documents = documents_phase(steps, node, db_path, sync_root, device);
  if (!documents) {
    util::console::out("scheduled device-sync with " + device + " skipped: " + documents.error());
    log_sync_outcome(kDocumentSync, device, documents.error());
    if (gave_up(device, "documents", documents.error())) return;
  } else {
    // Successes are passed on too, as an empty optional; a phase that left files behind passes
    // their summary instead.
    log_sync_outcome(kDocumentSync, device,
                     documents->failed.empty() ? std::nullopt
                                               : std::optional<std::string>(summarize_skipped_files(documents->failed)));
    // An idle pass prints nothing, so a scheduler that runs for days does not fill the console.
    if (!documents->downloaded.empty() || !documents->deleted.empty() || !documents->conflicts.empty()) {
      util::console::out("scheduled device-sync with " + device + ": " + count(documents->downloaded.size()) +
                         " downloaded, " + count(documents->deleted.size()) + " deleted, " +
                         count(documents->conflicts.size()) + " conflict(s)");
    }
  }

  auto tasks = tasks_phase(steps, node, db_path, sync_root, device);
  if (!tasks) {
    util::console::out("scheduled task-sync with " + device + " skipped: " + tasks.error());
    log_sync_outcome(kTaskSync, device, tasks.error());
    if (gave_up(device, "tasks", tasks.error())) return;
  } else {
    log_sync_outcome(kTaskSync, device, std::nullopt);
    const auto& t = *tasks;
    if (!t.tasks_inserted.empty() || !t.tasks_updated.empty() || !t.tasks_deleted.empty() || t.outcomes_inserted != 0) {
      util::console::out("scheduled task-sync with " + device + ": " + count(t.tasks_inserted.size()) + " inserted, " +
                         count(t.tasks_updated.size()) + " updated, " + count(t.tasks_deleted.size()) + " deleted, " +
                         count(t.conflicts.size()) + " conflict(s), " + std::to_string(t.outcomes_inserted) +
                         " outcome(s) inserted");
    }
  }

  auto records = records_phase(steps, node, db_path, sync_root, device);
  // No timeout check is needed after the last phase, as the pass moves on to the next device
  // anyway.
  if (!records) {
    util::console::out("scheduled records-sync with " + device + " skipped: " + records.error());
    log_sync_outcome(kRecordsSync, device, records.error());
  } else {
    log_sync_outcome(kRecordsSync, device, std::nullopt);
    const auto& r = *records;
    // Unlike the task line above, conflicts count here, so a pass that found nothing but conflicts
    // still prints its line.
    const std::uint64_t counts[] = {r.facts_inserted,    r.facts_updated,     r.facts_deleted,    r.fact_conflicts,
                                    r.disputes_created,  r.postings_inserted, r.postings_updated, r.postings_deleted,
                                    r.posting_conflicts, r.provenance_updated};
    if (std::any_of(std::begin(counts), std::end(counts), [](std::uint64_t n) { return n != 0; })) {
      const auto n = [](std::uint64_t v) { return std::to_string(v); };
      util::console::out("scheduled records-sync with " + device + ": " + n(r.facts_inserted) + " facts inserted, " +
                         n(r.facts_updated) + " updated, " + n(r.facts_deleted) + " deleted, " + n(r.fact_conflicts) +
                         " conflict(s), " + n(r.disputes_created) + " dispute(s); " + n(r.postings_inserted) +
                         " postings inserted, " + n(r.postings_updated) + " updated, " + n(r.postings_deleted) +
                         " deleted, " + n(r.posting_conflicts) + " conflict(s); " + n(r.provenance_updated) +
                         " provenance updated");
    }
  }
}

}  // namespace

// Two reasons make a pass due: its age, or a local change that has rested. With max_age_secs 3600,
// quiet_secs 30 and a pass at 1000, age alone makes the next one due at 4600, not yet at 4599. A
// change at 1100 brings that forward to 1130, and another change at 1120 moves it to 1150.
bool pass_due(std::int64_t now, std::int64_t pass, std::int64_t change, const Timing& timing) {
  if (now - pass > timing.max_age_secs - 1) return true;
  return change > pass && now - change >= timing.quiet_secs;
}

void run_scheduled_pass(const std::string& db_path, const BlobsClient& node) {
  auto root = require_sync_root(db_path);
  // A missing sync root is a normal state early on; the pass is dropped and the scheduler keeps
  // running.
  if (!root) {
    util::console::err("scheduled device-sync: no primary watch root yet, skipping this pass: " + root.error());
    return;
  }
  auto devices = db::list_paired_devices(db_path);
  if (!devices) {
    util::console::err("scheduled device-sync: failed to list paired devices: " +
                       db::fmt_db_error_redacted(devices.error()));
    return;
  }
  // Copied once, so all devices of this pass go through the same phases.
  const auto steps = phases();
  for (const auto& row : *devices) {
    // A row counts as paired when `revoked_at` is absent or null; any other value leaves the
    // device out.
    if (row.contains("revoked_at") && !row["revoked_at"].is_null()) continue;
    if (!row.contains("device_id") || !row["device_id"].is_string()) continue;
    pass_over_device(node, db_path, *root, row["device_id"].get<std::string>(), steps);
  }
}

void start_sync_scheduler(std::string db_path, const BlobsClient& node) {
  // Read once here, so the scheduler keeps this timing for its whole life.
  const Timing timing = [] {
    util::MutexLock lock(timing_mutex);
    return current_timing;
  }();
  // Counted before the thread exists, so live_schedulers() includes it as soon as this function
  // returns. The thread takes itself off again through `Ended`, whichever way it leaves the loop.
  ++live;
  // The weak pointers let the node go away while the scheduler sleeps. `seen` is read on the
  // calling thread, so a wake that comes before the new thread first sleeps still counts.
  std::thread([db_path = std::move(db_path), started_for = std::weak_ptr<Endpoint>(node.endpoint),
               store = std::weak_ptr<BlobStore>(node.store), timing, seen = wake_count()]() mutable {
    struct Ended {
      ~Ended() { --live; }
    } ended;
    for (;;) {
      sleep_or_wake(timing.period, seen);
      // Read before the check, so a stop after it cuts the next sleep short.
      seen = wake_count();
      // Ends once its own node is gone from the slot, also when a newer
      // start put another one there.
      auto running = running_node();
      // This strong reference keeps the endpoint alive through the check and the pass. It ends
      // with this turn of the loop, so none is held during the sleep.
      const auto own = started_for.lock();
      if (!running || !own || *running != own) return;
      const std::int64_t change = last_local_change();
      const std::int64_t pass = last_pass.load();
      const std::int64_t now = now_secs();
      if (!pass_due(now, pass, change, timing)) continue;
      // Stored before the pass runs, so local changes made in later seconds while it runs count as
      // newer and lead to another pass. A pass that fails counts as well, and is not repeated at
      // once.
      last_pass.store(now);
      run_scheduled_pass(db_path, BlobsClient{store.lock(), own});
    }
  }).detach();
}

// Makes sleeping schedulers check again at once, which lets one whose node is gone end without
// waiting out its period. It does not force a pass: pass_due still decides.
void wake_schedulers() {
  {
    util::MutexLock lock(waker().mutex);
    // Changed under the mutex, so a sleeper cannot miss it between testing the count and starting
    // to wait.
    ++waker().wakes;
  }
  waker().signal.notify_all();
}

// Applies to schedulers started afterwards; running ones keep the copy they took.
void set_timing(Timing timing) {
  util::MutexLock lock(timing_mutex);
  current_timing = timing;
}

// A scheduler whose node has stopped is still counted until it wakes and notices.
std::size_t live_schedulers() { return live.load(); }

}  // namespace scheduler

}  // namespace device_sync
