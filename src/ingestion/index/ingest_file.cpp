#include "ingestion/index/ingest_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/files/chunks.hpp"
#include "db/files/file_cache.hpp"
#include "db/files/removal.hpp"
#include "db/graph/graph_links.hpp"
#include "db/graph/timeline.hpp"
#include "ingestion/index/ingestion_status.hpp"
#include "ingestion/index/processing.hpp"
#include "ingestion/watch/watch_events.hpp"
#include "mirrors/profile_read_back.hpp"
#include "platform/current_paths.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"
#include "vault/file_kinds.hpp"
#include "vault/fingerprint.hpp"
#include "vault/ignore_rules.hpp"
#include "vault/regular_file.hpp"

namespace ingestion {

namespace {

constexpr std::chrono::milliseconds kDescriptorRetryDelay{2000};
constexpr std::chrono::milliseconds kBusyRetryDelay{5000};
// Each try embeds the file again before it meets the full disk; a slower
// beat keeps that cost small while the disk stays full.
constexpr std::chrono::milliseconds kFullDiskRetryDelay{30000};


// Paths whose ingestion is running now, as their callers spelled them, each
// with whether another run for it came in meanwhile.
class InFlightSet {
 public:
  // False when the path is already in flight; the run that holds it then
  // knows the file may have changed after it read it.
  bool try_insert(const std::string& path) {
    util::MutexLock lock(mutex_);
    auto [it, inserted] = paths_.try_emplace(path, false);
    if (!inserted) it->second = true;
    return inserted;
  }
  // True when another run was turned away while this one held the path.
  bool erase(const std::string& path) {
    util::MutexLock lock(mutex_);
    auto it = paths_.find(path);
    if (it == paths_.end()) return false;
    const bool asked_again = it->second;
    paths_.erase(it);
    return asked_again;
  }

 private:
  util::Mutex mutex_;
  std::map<std::string, bool> paths_ GUARDED_BY(mutex_);
};

InFlightSet& in_flight() {
  static InFlightSet set;
  return set;
}

// Frees the path however the run ends, exceptions included, so a path can
// never stay marked as in flight. A run turned away meanwhile (the file was
// written again while this one read it) is queued once more: dropping it
// would keep the older content, or none, until the next rescan.
class InFlightGuard {
 public:
  InFlightGuard(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app)
      : path_(path), db_path_(db_path), app_(app) {}
  ~InFlightGuard() {
    if (in_flight().erase(path_)) retry_path_later(path_, db_path_, app_, kDebounceQuiet);
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  const std::string& path_;
  const std::string& db_path_;
  const platform::AppHandlePtr& app_;
};

std::string effective_db_path(const std::string& db_path) {
  if (auto current = mcp_server::current_paths()) return current->db_path;
  return db_path;
}

std::string file_name_or_path(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() || !util::is_valid_utf8(name) ? path : name;
}

// profile.md at the top of the current vault (both folders compared in
// canonical form; a folder that cannot be made canonical is no match).
bool is_profile_file(const std::string& path) {
  const auto current = mcp_server::current_paths();
  if (!current || current->watch_path.empty()) return false;
  const std::filesystem::path file(path);
  // Linux names are case-sensitive: only the exact name is the profile file.
  if (file.filename() != "profile.md") return false;
  std::error_code ec1, ec2;
  const auto folder = std::filesystem::canonical(file.parent_path().empty() ? "." : file.parent_path(), ec1);
  const auto vault = std::filesystem::canonical(current->watch_path, ec2);
  return !ec1 && !ec2 && folder == vault;
}

enum class EarlierChunks { keep, clear };

// The status wrapper. Earlier chunks are cleared only once the path is this
// run's: a second reach for a file in flight (the rescan and a watcher worker
// at once) must not delete what the first run has just stored.
void run_status_wrapper(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                        EarlierChunks earlier);

}  // namespace

util::HookSlot<ManifestUpdate> manifest_update_hook;

void notify_manifest(const std::string& db_path, const std::string& path, bool removed) {
  manifest_update_hook.call(db_path, path, removed);
}

void handle_path_change(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app) {
  const std::string db = effective_db_path(db_path);
  // The database's own writes come back as events when it sits in the
  // watched folder; they are neither documents nor news for the manifest.
  if (is_database_file(db, path)) return;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      // Only a file that was indexed is news to the user; editors' temporary
      // files come and go unseen.
      const bool was_indexed = db::count_chunks_for_file(db, path).value_or(false);
      if (db::remove_file_from_index(db, path) && was_indexed)
        emit_ingestion_status(app, {path, "deleted", std::nullopt, std::nullopt, std::nullopt});
      notify_manifest(db, path, true);
    } else {
      // Unreadable is not gone: removing it would also delete the file's
      // copies on paired devices.
      util::console::err(fmt::format("Cannot read metadata of {}: {} — index left unchanged", path,
                                     std::error_code(error, std::generic_category()).message()));
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    util::console::out("Skipping symlink from live watcher (not followed): " + path);
    return;
  }
  if (S_ISDIR(st.st_mode)) return;
  ingest_or_update_file(path, db, app);
  notify_manifest(db, path, false);
}

void ingest_or_update_file(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app) {
  // Also names that are not valid UTF-8: the walk leaves them out too, so the
  // rescan and the watcher agree on them.
  if (should_ignore_path(path)) return;
  if (is_profile_file(path)) {
    sync_profile_file(path, db_path, app);
    return;
  }
  if (!is_supported_file(path)) return;

  const FileFingerprint print = file_fingerprint(path);
  const auto unchanged = db::cached_file_state(db_path, path, print.last_modified, print.size);
  if (!unchanged || !*unchanged) {
    util::console::out("Ingesting or updating changed file: " + path);
    run_status_wrapper(path, db_path, app, EarlierChunks::clear);
    return;
  }

  auto skipped = db::cached_skip_reason(db_path, path, print.last_modified, print.size);
  if (skipped && *skipped) return;
  if (!skipped)
    util::console::err(fmt::format("Could not check cached skip outcome for {}: {}", path,
                                   db::fmt_db_error_redacted(skipped.error())));

  auto has_chunks = db::count_chunks_for_file(db_path, path);
  if (!has_chunks) {
    util::console::err(
        fmt::format("Could not verify embeddings for {}: {}", path, db::fmt_db_error_redacted(has_chunks.error())));
    run_status_wrapper(path, db_path, app, EarlierChunks::keep);
  } else if (*has_chunks) {
    util::console::out("Skipping unmodified cached file: " + path);
    relink_cached_file(db_path, path);
    emit_ingestion_status(app, {path, "skipped", std::nullopt, std::nullopt, std::nullopt});
  } else {
    util::console::out("Stale cache entry (no embeddings) — re-ingesting: " + path);
    (void)db::delete_file_cache_entry(db_path, path);
    run_status_wrapper(path, db_path, app, EarlierChunks::clear);
  }
}

void ingest_file_with_status(const std::string& path, const std::string& db_path,
                             const platform::AppHandlePtr& app) {
  run_status_wrapper(path, db_path, app, EarlierChunks::keep);
}

namespace {

void run_status_wrapper(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                        EarlierChunks earlier) {
  if (!in_flight().try_insert(path)) {
    util::console::out("Skipping duplicate in-flight ingestion for: " + path);
    return;
  }
  InFlightGuard guard(path, db_path, app);
  if (earlier == EarlierChunks::clear) (void)db::delete_chunks_for_file(db_path, path);

  // Only a regular file reaches the format readers: a FIFO would block its
  // reader for good. A file that found no free descriptor is tried again
  // later rather than left unindexed until the next start.
  if (auto file = open_regular_file(path); !file) {
    if (file.error().out_of_descriptors()) {
      util::console::err(fmt::format("Cannot open {} now: {} — trying again in {} s", path, file.error().text,
                                     kDescriptorRetryDelay.count() / 1000));
      retry_path_later(path, db_path, app, kDescriptorRetryDelay);
      return;
    }
    if (file.error().number == 0) {
      util::console::out("Skipping " + path + ": not a regular file");
      return;
    }
  }

  const FileFingerprint print = file_fingerprint(path);
  emit_ingestion_status(app, {path, "processing", std::nullopt, std::nullopt, std::string("Starting ingestion...")});
  const auto reporter = std::make_shared<const StatusReporter>(app, path);

  IngestionResult<std::size_t> result = [&]() -> IngestionResult<std::size_t> {
    try {
      return process_file(path, db_path, reporter);
    } catch (const std::exception& e) {
      // A library that throws must not end the worker thread or hide the
      // outcome: the file is reported failed like any other error.
      return std::unexpected(IngestionError::extraction(path, e.what()));
    }
  }();

  if (!result) {
    if (result.error().remembered) {
      if (auto marked = db::mark_file_skipped(db_path, path, print.last_modified, print.size, result.error().message);
          !marked)
        util::console::err(
            fmt::format("Could not cache failed file {}: {}", path, db::fmt_db_error_redacted(marked.error())));
    }
    emit_ingestion_status(app, {path, "failed", to_string(result.error()), std::nullopt, std::nullopt});
    if (result.error().out_of_space) {
      // No one may be watching the page; the console says it too.
      util::console::err(fmt::format("Could not index {}: the disk is full ({}) — will try again in {} s", path,
                                     to_string(result.error()), kFullDiskRetryDelay.count() / 1000));
      retry_path_later(path, db_path, app, kFullDiskRetryDelay);
    } else if (result.error().retry_later) {
      util::console::err(fmt::format("Will try {} again in {} s", path, kBusyRetryDelay.count() / 1000));
      retry_path_later(path, db_path, app, kBusyRetryDelay);
    } else {
      util::console::err(fmt::format("Could not index {}: {}", path, to_string(result.error())));
    }
    return;
  }
  const std::size_t count = *result;
  if (count == 0) {
    if (auto marked = db::mark_file_skipped(db_path, path, print.last_modified, print.size, kNoExtractableContent);
        !marked)
      util::console::err(
          fmt::format("Could not cache skipped file {}: {}", path, db::fmt_db_error_redacted(marked.error())));
    util::console::out(fmt::format("Skipped {}: {}", path, kNoExtractableContent));
    emit_ingestion_status(app, {path, "skipped", std::nullopt, 0, std::string(kNoExtractableContent)});
    return;
  }
  // Without its row the file counts as never indexed, so a write that lost
  // out to other writers is not a success. The chunks just went in, so the
  // database works: the whole file is tried again, and a lasting fault stops
  // that retry at chunk storage.
  if (auto marked = db::mark_file_indexed(db_path, path, print.last_modified, print.size); !marked) {
    const std::string error = db::fmt_db_error_redacted(marked.error());
    util::console::err(fmt::format("Could not record indexed file {}: {} — will try again in {} s", path, error,
                                   kBusyRetryDelay.count() / 1000));
    emit_ingestion_status(
        app, {path, "failed", to_string(IngestionError::embedding("Cannot record indexed file: " + error)),
              std::nullopt, std::nullopt});
    retry_path_later(path, db_path, app, kBusyRetryDelay);
    return;
  }
  const std::string content =
      fmt::format("Indexed {} ({} chunk{})", file_name_or_path(path), count, count == 1 ? "" : "s");
  (void)db::add_timeline_event(db_path, "File_Added", content, std::nullopt);
  emit_ingestion_status(app, {path, "completed", std::nullopt, count, std::nullopt});
}

}  // namespace

void relink_cached_file(const std::string& db_path, const std::string& path) {
  if (auto linked = db::ensure_attended_link(db_path, path); !linked)
    util::console::err("Failed to relink cached file to graph: " + db::fmt_db_error_redacted(linked.error()));
}

IngestionResult<std::size_t> reindex_file(const std::string& path, const std::string& db_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected(IngestionError::extraction(path, "File does not exist on disk"));
  if (auto cleared = db::delete_chunks_for_file(db_path, path); !cleared)
    return std::unexpected(
        IngestionError::embedding("Cannot clear embeddings: " + db::fmt_db_error_redacted(cleared.error())));
  if (auto cleared = db::delete_file_cache_entry(db_path, path); !cleared)
    return std::unexpected(
        IngestionError::embedding("Cannot clear file cache: " + db::fmt_db_error_redacted(cleared.error())));
  return process_file(path, db_path, nullptr);
}

}  // namespace ingestion
