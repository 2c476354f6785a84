#include "device_sync/task_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/sync_store/sync_records.hpp"
#include "db/tasks/tasks.hpp"
#include "device_sync/activity.hpp"
#include "device_sync/answer_frame.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/record_exchange.hpp"
#include "mirrors/tasks.hpp"
#include "platform/secure_file.hpp"
#include "util/console.hpp"
#include "util/json.hpp"

namespace device_sync::task_sync {

namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr std::string_view kUntitled = "Untitled Task";

// A key counts only when its value is a text.
std::optional<std::string> text_of(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string title_of(const Json& row) { return text_of(row, "title").value_or(std::string(kUntitled)); }

std::string redacted(const db::DbError& e) { return db::fmt_db_error_redacted(e); }

// Creates the file only when no file of that name exists.
[[nodiscard]] std::expected<bool, std::string> write_new_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return true;
}

// A version's content in one text: equal for two versions the store would
// write alike.
std::string synced_content(const Json& task) { return util::dump_json(db::tasks::synced_task_content(task)); }

}  // namespace

std::expected<std::uint32_t, std::string> check_payload_size(std::uint32_t announced) {
  if (announced > kMaxAnswerFrame)
    return std::unexpected(fmt::format("task-sync payload exceeds the {}-byte cap (announced {} bytes)",
                                       kMaxAnswerFrame, announced));
  return announced;
}

std::optional<std::pair<std::string, std::string>> recurrence_occurrence_key(const Json& task) {
  const auto parent = text_of(task, "recurrence_parent_id");
  if (!parent || parent->empty()) return std::nullopt;
  auto date = text_of(task, "start_at");
  if (!date || date->empty()) date = text_of(task, "due_date");
  if (!date || date->size() < 10) return std::nullopt;
  // The 10th byte must end a character.
  if (date->size() > 10 && (static_cast<unsigned char>((*date)[10]) & 0xC0) == 0x80) return std::nullopt;
  return std::pair{*parent, date->substr(0, 10)};
}

namespace {

// A conflict copy of a task beside its file ("<base>.conflict-..." in the
// folder) that holds exactly `markdown`.
bool has_identical_task_copy(const fs::path& dir, const std::string& base, const std::string& markdown) {
  const std::string prefix = base + ".conflict-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".md")) continue;
    std::error_code size_ec;
    if (fs::file_size(it->path(), size_ec) != markdown.size() || size_ec) continue;
    if (auto content = platform::read_file(it->path()); content && *content == markdown) return true;
  }
  return false;
}

// Writes the task's mirror Markdown as "tasks/<base>.conflict-<tag>.md" under
// the sync root (tag: the first 10 characters of the device id); when that
// exists, ".<seconds>" and then a counter are added. Never replaces a file.
// Nothing is written (and nothing answered) when a conflict copy beside it
// already holds the same Markdown: a version that keeps losing is kept once.
[[nodiscard]] std::expected<std::optional<fs::path>, std::string> write_task_conflict_file(
    const std::string& sync_root, const Json& task, const std::string& device_id) {
  const fs::path dir = fs::path(sync_root) / "tasks";
  if (std::error_code ec; fs::create_directories(dir, ec), ec)
    return std::unexpected("failed to create tasks directory: " + ec.message());
  std::string base = mirrors::task_file_name(title_of(task), text_of(task, "id").value_or("unknown"));
  if (base.ends_with(".md")) base.resize(base.size() - 3);
  const std::string tag = device_id.substr(0, 10);
  const std::string markdown = mirrors::task_markdown(task);
  if (has_identical_task_copy(dir, base, markdown)) return std::nullopt;
  const auto seconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The first name, then the one with the second; an existing copy is the
  // only record of an earlier losing version, so a counter follows instead.
  for (int attempt = 0;; ++attempt) {
    std::string name = base + ".conflict-" + tag;
    if (attempt >= 1) name += "." + std::to_string(seconds);
    if (attempt >= 2) name += "." + std::to_string(attempt - 1);
    const fs::path path = dir / (name + ".md");
    auto created = write_new_file(path, markdown);
    if (!created) return std::unexpected("failed to write task conflict file: " + created.error());
    if (*created) return path;
  }
}

// Applies one remote task and refreshes its mirror file (a mirror failure is
// only printed).
[[nodiscard]] std::expected<void, std::string> refresh_task_vault_file(const std::string& db_path,
                                                                       const std::string& sync_root, const Json& task) {
  if (auto applied = db::tasks::apply_synced_task(db_path, task); !applied)
    return std::unexpected(redacted(applied.error()));
  if (!sync_root.empty()) {
    if (auto mirrored = mirrors::write_task_file(sync_root, task); !mirrored)
      util::console::err("task-sync: applied " + title_of(task) +
                         " but failed to refresh its vault file: " + mirrored.error());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> merge_remote_tasks(const std::string& db_path, const std::string& sync_root,
                                                    const std::string& peer_device_id,
                                                    const std::string& own_device_id,
                                                    const std::vector<Json>& remote_tasks,
                                                    const std::vector<Json>& remote_tombstones,
                                                    TaskSyncStats& stats) {
  auto local_list = db::tasks::list_all_tasks(db_path);
  if (!local_list) return std::unexpected(redacted(local_list.error()));
  const auto local = db::task_sync::index_tasks_by_id(*local_list);
  std::map<std::pair<std::string, std::string>, Json> by_occurrence;
  for (const auto& task : *local_list) {
    if (auto key = recurrence_occurrence_key(task)) by_occurrence.try_emplace(*key, task);
  }
  auto tombstone_list = db::tasks::list_task_tombstones(db_path);
  if (!tombstone_list) return std::unexpected(redacted(tombstone_list.error()));
  const auto tombstones = db::task_sync::index_tombstones_by_task_id(*tombstone_list);

  for (const auto& remote : remote_tasks) {
    const auto id = text_of(remote, "id");
    if (!id) continue;
    const std::string remote_time = text_of(remote, "updated_at").value_or("");
    const auto local_task = local.find(*id);
    if (const auto title = text_of(remote, "title");
        title && db::tasks::is_untitled_task_title(*title) && local_task == local.end()) {
      ++stats.skipped_untitled;
      util::console::err("task-sync: not taking task " + *id + " from " + peer_device_id + ": it has no real title");
      continue;
    }
    if (auto tomb = tombstones.find(*id); tomb != tombstones.end()) {
      if (remote_time <= text_of(tomb->second, "deleted_at").value_or("")) continue;
      VTRY_VOID(refresh_task_vault_file(db_path, sync_root, remote));
      stats.tasks_inserted.push_back(title_of(remote));
      continue;
    }
    if (local_task != local.end()) {
      const Json& here = local_task->second;
      const std::string local_time = text_of(here, "updated_at").value_or("");
      const std::string mine = synced_content(here);
      const std::string theirs = synced_content(remote);
      if (mine == theirs) {
        // The same task on both sides, whatever the times say. The later
        // time is taken, so both devices end with the same row.
        if (remote_time > local_time) VTRY_VOID(refresh_task_vault_file(db_path, sync_root, remote));
        continue;
      }
      // Times are kept to the second, so two versions can share one; those
      // are settled by the content itself, which both devices read alike.
      const bool peer_wins = remote_time > local_time || (remote_time == local_time && theirs > mine);
      if (mirrors::task_markdown(here) == mirrors::task_markdown(remote)) {
        // What differs does not show in the task's file: a conflict file
        // would repeat that file byte for byte. The winner simply stands.
        if (peer_wins) {
          VTRY_VOID(refresh_task_vault_file(db_path, sync_root, remote));
          stats.tasks_updated.push_back(title_of(remote));
        }
        continue;
      }
      if (peer_wins) {
        // The losing local version is saved before it is replaced.
        auto backup = write_task_conflict_file(sync_root, here, own_device_id);
        if (!backup) return std::unexpected(backup.error());
        stats.conflicts.push_back(*id);
        if (*backup) stats.conflict_backups.push_back((*backup)->string());
        VTRY_VOID(refresh_task_vault_file(db_path, sync_root, remote));
        stats.tasks_updated.push_back(title_of(remote));
      } else {
        // The peer's losing version, kept once until the peer takes ours.
        auto backup = write_task_conflict_file(sync_root, remote, peer_device_id);
        if (!backup) return std::unexpected(backup.error());
        if (!*backup) continue;
        stats.conflicts.push_back(*id);
        stats.conflict_backups.push_back((*backup)->string());
      }
      continue;
    }
    if (auto key = recurrence_occurrence_key(remote)) {
      if (auto same_day = by_occurrence.find(*key); same_day != by_occurrence.end()) {
        ++stats.folded_duplicate_occurrences;
        if (remote_time <= text_of(same_day->second, "updated_at").value_or("")) continue;
        Json folded = remote;
        folded["id"] = same_day->second["id"];
        VTRY_VOID(refresh_task_vault_file(db_path, sync_root, folded));
        stats.tasks_updated.push_back(title_of(remote));
        continue;
      }
    }
    VTRY_VOID(refresh_task_vault_file(db_path, sync_root, remote));
    stats.tasks_inserted.push_back(title_of(remote));
  }

  for (const auto& remote : remote_tombstones) {
    const auto id = text_of(remote, "task_id");
    if (!id) continue;
    if (tombstones.contains(*id)) continue;
    const std::string deleted_at = text_of(remote, "deleted_at").value_or("");
    const std::string title = title_of(remote);
    if (auto local_task = local.find(*id); local_task != local.end()) {
      if (deleted_at <= text_of(local_task->second, "updated_at").value_or("")) continue;
      if (auto deleted = db::tasks::delete_task_and_entity(db_path, *id); !deleted)
        return std::unexpected(redacted(deleted.error()));
      if (auto stored = db::tasks::upsert_task_tombstone(db_path, *id, title, deleted_at); !stored)
        return std::unexpected(redacted(stored.error()));
      stats.tasks_deleted.push_back(title);
      continue;
    }
    if (auto stored = db::tasks::upsert_task_tombstone(db_path, *id, title, deleted_at); !stored)
      return std::unexpected(redacted(stored.error()));
  }
  return {};
}

std::expected<void, std::string> insert_remote_outcomes(const std::string& db_path,
                                                        const std::vector<Json>& remote_outcomes,
                                                        TaskSyncStats& stats) {
  // An outcome whose task is not here (deleted here, or never taken) is
  // passed over: the database refuses it, and that refusal would end every
  // pull from this peer until the peer learns of the deletion.
  auto local_tasks = db::tasks::list_all_tasks(db_path);
  if (!local_tasks) return std::unexpected(redacted(local_tasks.error()));
  std::unordered_set<std::string> task_ids;
  for (const auto& task : *local_tasks) {
    if (auto id = text_of(task, "id")) task_ids.insert(std::move(*id));
  }
  for (const auto& outcome : remote_outcomes) {
    if (const auto task_id = text_of(outcome, "task_id"); task_id && !task_ids.contains(*task_id)) continue;
    auto inserted = db::tasks::insert_synced_outcome(db_path, outcome);
    if (!inserted) return std::unexpected(redacted(inserted.error()));
    if (*inserted) ++stats.outcomes_inserted;
  }
  return {};
}

namespace {

// The answer this device serves: every task, tombstone and outcome.
[[nodiscard]] std::expected<WirePayload, std::string> build_task_answer(const std::string& db_path) {
  WirePayload payload;
  auto tasks = db::tasks::list_all_tasks(db_path);
  if (!tasks) return std::unexpected(redacted(tasks.error()));
  payload.tasks = std::move(*tasks);
  auto tombstones = db::tasks::list_task_tombstones(db_path);
  if (!tombstones) return std::unexpected(redacted(tombstones.error()));
  payload.tombstones = std::move(*tombstones);
  auto outcomes = db::tasks::list_all_outcomes(db_path);
  if (!outcomes) return std::unexpected(redacted(outcomes.error()));
  payload.outcomes = std::move(*outcomes);
  return payload;
}

}  // namespace

ProtocolHandler task_sync_protocol(std::string db_path) {
  return record_server(db_path, "task-sync", "tasks", [db_path]() -> std::expected<RecordAnswer, std::string> {
    auto payload = build_task_answer(db_path);
    if (!payload) return std::unexpected(payload.error());
    return RecordAnswer{write_payload(*payload),
                        fmt::format("served {} task(s), {} tombstone(s), {} outcome(s)", payload->tasks.size(),
                                    payload->tombstones.size(), payload->outcomes.size())};
  });
}

std::expected<TaskSyncStats, std::string> pull_tasks(Endpoint& endpoint, const std::string& db_path,
                                                     const std::string& sync_root, const std::string& device_id) {
  emit_sync_progress("pull", "tasks", "running", device_id, 0, 0);
  SyncProgressGuard guard(device_id, "pull", "tasks");
  auto fetched = fetch_record_payload<WirePayload>(endpoint, db_path, device_id, kTaskSyncProtocol, "task-sync", read_payload);
  if (!fetched) return std::unexpected(fetched.error());
  const WirePayload& payload = *fetched;
  const std::string own_device_id = node_id_text(endpoint.node_id());
  TaskSyncStats stats;
  if (auto merged =
          merge_remote_tasks(db_path, sync_root, device_id, own_device_id, payload.tasks, payload.tombstones, stats);
      !merged)
    return std::unexpected(merged.error());
  if (auto inserted = insert_remote_outcomes(db_path, payload.outcomes, stats); !inserted)
    return std::unexpected(inserted.error());
  util::console::out(fmt::format("task-sync with {}: {} inserted, {} updated, {} deleted, {} conflict(s), {} outcome(s) "
                                 "inserted",
                                 device_id, stats.tasks_inserted.size(), stats.tasks_updated.size(),
                                 stats.tasks_deleted.size(), stats.conflicts.size(), stats.outcomes_inserted));
  if (!stats.tasks_inserted.empty() || !stats.tasks_updated.empty() || !stats.tasks_deleted.empty() ||
      stats.outcomes_inserted > 0) {
    emit_vault_data_changed({"tasks"}, fmt::format("Synced tasks from a paired device ({} added, {} updated, {} deleted)",
                                                   stats.tasks_inserted.size(), stats.tasks_updated.size(),
                                                   stats.tasks_deleted.size()));
  }
  guard.succeed();
  return stats;
}

}  // namespace device_sync::task_sync
