/*
 * Keeps the outcome of each device's last document, task and record phase in one JSON object
 * stored as a single app setting, and builds a status report from it together with the pairing
 * rows and the watch roots. The object maps a device id to section names, and each section to one
 * run record. The record functions let recorded_failure deal with an error result; for a success
 * they build a record with the common keys, add their own counts and hand it to record_last_run,
 * which rewrites the whole setting under a mutex. The report reads without that mutex and writes
 * nothing.
 */
#include "device_sync/status.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "db/core/error.hpp"
#include "db/files/watch_roots.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "update_check/retirement.hpp"
#include "util/mutex.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace device_sync::status {

using util::Json;

namespace {

// Serialises every read-modify-write of the run log.
util::Mutex last_runs_mutex;

// Limits the failure texts kept in a documents record. The full number stays in failed_count: 25
// failed files give failed_count 25 and 20 texts.
constexpr std::size_t kFailedKept = 20;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. An empty `from` must return early: it matches at every position, and the growing
// text would keep the loop running forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A failed read, an absent setting, text that does not parse and JSON that is not an object all
// give an empty object, so the caller can index the result without checking it.
Json read_last_runs(const std::string& db_path) {
  auto stored = db::get_app_setting(db_path, kLastRunsSetting);
  if (!stored || !*stored) return Json::object();
  auto parsed = util::parse_json(**stored);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

std::size_t size_of(const std::vector<std::string>& list) { return list.size(); }

// The last path component of a root_id; separators at its end do not count.
Json folder_name(const std::string& root_id) {
  // Text that is empty or holds nothing but separators has no last component and gives an empty
  // string. "/srv/notes/" is first trimmed to "/srv/notes" and then gives "notes".
  const auto end = root_id.find_last_not_of("/\\");
  if (end == std::string::npos) return "";
  const std::string trimmed = root_id.substr(0, end + 1);
  const auto slash = trimmed.find_last_of("/\\");
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Here `n` counts the paired devices that are not revoked. The order of the tests matters:
// "retired" wins over everything, and a node that is off although the settings enable it gets its
// own sentence before the count is looked at. Any state other than those two reads as on.
std::string summary_of(std::string_view state, bool enabled_in_settings, std::size_t n, bool any_problem) {
  const std::string count = std::to_string(n);
  if (state == "retired") return "Device sync is off because this version of the app has been retired.";
  if (state == "off") {
    if (enabled_in_settings) return "Device sync is switched on in settings but is not running right now.";
    if (n == 0) return "Device sync is off and no devices are paired.";
    return "Device sync is off (" + count + " paired device(s)).";
  }
  if (n == 0) return "Device sync is on, but no device is paired yet.";
  if (!any_problem) return "Device sync is on with " + count + " paired device(s); the last runs succeeded.";
  return "Device sync is on with " + count + " paired device(s); the last run had problems (see last_runs).";
}

// One section whose `ok` is false is enough. A section without a boolean `ok` does not count, so a
// device with no recorded run has no problem.
bool has_problem(const Json& entry) {
  if (!entry.is_object()) return false;
  for (const auto& [section, record] : entry.items()) {
    if (record.is_object() && record.contains("ok") && record["ok"].is_boolean() && !record["ok"].get<bool>())
      return true;
  }
  return false;
}

// {at (UTC now), ok, error}.
Json make_run_record(bool ok, const std::optional<std::string>& error) {
  Json record = Json::object();
  record["at"] = util::now_rfc3339_utc();
  record["ok"] = ok;
  record["error"] = optional_text(error);
  return record;
}

// Stores `record` under the device and section; a log that cannot be read
// starts again empty, a write failure is ignored. Never fails.
void record_last_run(const std::string& db_path, const std::string& device_id, const std::string& section,
                     const Json& record) {
  // The lock spans the read and the write. Two phases that end together for different devices
  // would otherwise both start from the same copy, and the later write would drop the record of
  // the earlier one.
  util::MutexLock lock(last_runs_mutex);
  Json runs = read_last_runs(db_path);
  if (!runs.contains(device_id)) runs[device_id] = Json::object();
  // A device entry that is not an object is left as it is.
  if (auto& entry = runs[device_id]; entry.is_object()) entry[section] = record;
  (void)db::set_app_setting(db_path, kLastRunsSetting, util::dump_json(runs));
}

// A failed phase leaves only the common keys; true when it did.
template <typename Stats>
bool recorded_failure(const std::string& db_path, std::string_view sync_root, const std::string& device_id,
                      const char* section, const std::expected<Stats, std::string>& result) {
  // On success nothing is written and the caller builds the record. On failure the new record
  // replaces the whole section, so counts from an earlier success do not remain beside the error.
  if (result) return false;
  record_last_run(db_path, device_id, section, make_run_record(false, redact_vault_path(result.error(), sync_root)));
  return true;
}

}  // namespace

// Without the dial marker, find gives npos and substr keeps the whole text. With the root
// "C:/Notes", the text "C:\Notes\a.md missing [dialed x]" is cut behind "missing" and becomes
// "<vault>\a.md missing".
std::string redact_vault_path(std::string_view text, std::string_view sync_root) {
  std::string out(text.substr(0, text.find(" [dialed")));
  std::string forward(sync_root), backward(sync_root);
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::replace(backward.begin(), backward.end(), '/', '\\');
  // The root as given is needed beside the two converted forms because it may mix both separators.
  // An empty root makes all three forms empty, which replace_all ignores.
  for (const std::string& variant : {std::string(sync_root), forward, backward}) replace_all(out, variant, "<vault>");
  return out;
}

void record_documents_run(const std::string& db_path, std::string_view sync_root, const std::string& device_id,
                          const std::expected<SyncStats, std::string>& result) {
  if (recorded_failure(db_path, sync_root, device_id, "documents", result)) return;
  // A pull that returned stats is still recorded as not ok when a single file failed. `error`
  // stays null in that case and the reasons stand under `failed`.
  Json record = make_run_record(result->failed.empty(), std::nullopt);
  record["downloaded"] = size_of(result->downloaded);
  record["deleted"] = size_of(result->deleted);
  record["unchanged"] = result->unchanged;
  record["conflicts"] = size_of(result->conflicts);
  record["failed_count"] = size_of(result->failed);
  Json failed = Json::array();
  for (std::size_t i = 0; i < result->failed.size() && i < kFailedKept; ++i)
    failed.push_back(redact_vault_path(result->failed[i], sync_root));
  record["failed"] = std::move(failed);
  record_last_run(db_path, device_id, "documents", record);
}

void record_task_run(const std::string& db_path, std::string_view sync_root, const std::string& device_id,
                     const std::expected<TaskSyncStats, std::string>& result) {
  if (recorded_failure(db_path, sync_root, device_id, "tasks", result)) return;
  // Getting stats at all counts as ok here. Conflicts and skipped tasks are counted but do not
  // make the device show a problem.
  Json record = make_run_record(true, std::nullopt);
  record["inserted"] = size_of(result->tasks_inserted);
  record["updated"] = size_of(result->tasks_updated);
  record["deleted"] = size_of(result->tasks_deleted);
  record["conflicts"] = size_of(result->conflicts);
  record["skipped_untitled"] = result->skipped_untitled;
  record["folded_duplicate_occurrences"] = result->folded_duplicate_occurrences;
  record_last_run(db_path, device_id, "tasks", record);
}

void record_records_run(const std::string& db_path, std::string_view sync_root, const std::string& device_id,
                        const std::expected<RecordsSyncStats, std::string>& result) {
  if (recorded_failure(db_path, sync_root, device_id, "records", result)) return;
  const auto& r = *result;
  Json record = make_run_record(true, std::nullopt);
  // Adds up all kinds of change: 2 inserted, 3 updated and 1 deleted facts give 6. Conflicts are
  // stored both as a sum and by kind.
  record["facts_changed"] = r.facts_inserted + r.facts_updated + r.facts_deleted;
  record["postings_changed"] = r.postings_inserted + r.postings_updated + r.postings_deleted;
  record["conflicts"] = r.fact_conflicts + r.posting_conflicts;
  record["fact_conflicts"] = r.fact_conflicts;
  record["posting_conflicts"] = r.posting_conflicts;
  Json details = Json::array();
  for (const auto& c : r.conflict_details) details.push_back(util::Json(c));
  record["conflict_details"] = std::move(details);
  record_last_run(db_path, device_id, "records", record);
}

// The lambda gives every database error the same way out: `fail` stores the redacted text and
// returns null, and the check behind the lambda turns the stored text into the error result.
std::expected<Json, std::string> sync_status_report(const std::string& db_path, bool running) {
  std::optional<std::string> failure;
  Json report = [&]() -> Json {
    const auto fail = [&](const db::DbError& e) {
      failure = db::fmt_db_error_redacted(e);
      return Json(nullptr);
    };
    // Retirement outranks `running`, so a retired version reports "retired" even while its node
    // runs.
    const std::string state = update_check::current_retirement() ? "retired" : running ? "on" : "off";
    auto enabled = db::get_device_sync_enabled(db_path);
    if (!enabled) return fail(enabled.error());
    // Read directly and not through read_last_runs, because a database error has to fail the
    // report here, while a log that does not parse just counts as empty.
    auto stored_runs = db::get_app_setting(db_path, kLastRunsSetting);
    if (!stored_runs) return fail(stored_runs.error());
    Json runs = Json::object();
    if (*stored_runs) {
      if (auto parsed = util::parse_json(**stored_runs); parsed && parsed->is_object()) runs = *parsed;
    }
    auto rows = db::list_paired_devices(db_path);
    if (!rows) return fail(rows.error());
    Json devices = Json::array();
    std::uint64_t revoked = 0;
    bool any_problem = false;
    for (const auto& row : *rows) {
      const auto field = [&](const char* key) { return row.contains(key) ? row[key] : Json(nullptr); };
      // A revoked device is counted and then left out, so its old failures cannot set any_problem.
      // A row without the key reads as null and counts as not revoked.
      if (!field("revoked_at").is_null()) {
        ++revoked;
        continue;
      }
      // The run log is keyed by the full id, so the lookup needs all of it; the report then shows
      // its first 8 characters.
      const std::string id = row.contains("device_id") && row["device_id"].is_string() ? row["device_id"].get<std::string>() : "";
      const Json entry = runs.contains(id) ? runs[id] : Json::object();
      const bool problem = has_problem(entry);
      any_problem = any_problem || problem;
      Json device = Json::object();
      device["device"] = id.substr(0, 8);
      device["label"] = field("label");
      device["paired_at"] = field("paired_at");
      device["last_seen_at"] = field("last_seen_at");
      device["last_synced_at"] = field("last_synced_at");
      device["has_problem"] = problem;
      device["last_runs"] = entry;
      devices.push_back(std::move(device));
    }
    auto roots = db::list_watch_roots(db_path);
    if (!roots) return fail(roots.error());
    auto sync_root = db::get_device_sync_root(db_path);
    if (!sync_root) return fail(sync_root.error());
    Json synced = nullptr;
    Json unsynced = Json::array();
    for (const auto& root : *roots) {
      // The first root that matches the sync folder becomes the synced one; a further match would
      // land in the unsynced list. With no sync folder set, every root is unsynced and synced_root
      // stays null.
      if (synced.is_null() && *sync_root && util::same_path(root.root_id, **sync_root)) {
        synced = Json::object();
        synced["label"] = optional_text(root.label);
        synced["folder"] = folder_name(root.root_id);
        continue;
      }
      Json other = Json::object();
      other["label"] = optional_text(root.label);
      other["folder"] = folder_name(root.root_id);
      other["enabled"] = root.enabled;
      other["missing"] = root.missing;
      unsynced.push_back(std::move(other));
    }
    const bool in_settings = *enabled;
    Json out = Json::object();
    out["state"] = state;
    out["enabled_in_settings"] = in_settings;
    // Has to come before `devices` is moved into the report below, since its size is the device
    // count in the sentence.
    out["summary"] = summary_of(state, in_settings, devices.size(), any_problem);
    out["any_problem"] = any_problem;
    out["devices"] = std::move(devices);
    out["revoked_devices"] = revoked;
    out["synced_root"] = std::move(synced);
    out["unsynced_roots"] = std::move(unsynced);
    return out;
  }();
  if (failure) return std::unexpected(*failure);
  return report;
}

}  // namespace device_sync::status
