#pragma once
// The live file watcher and the watch roots. The watcher runs at most once per
// process and in one process at a time: a listener on 127.0.0.1:3011 is the
// cross-process lock, and a process that finds it taken only rescans.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/core/error.hpp"
#include "ingestion/watch/inotify_watcher.hpp"
#include "platform/app_handle.hpp"
#include "util/json.hpp"
#include "util/mutex.hpp"
#include "vault/ingestion_error.hpp"

namespace ingestion {

// The process's watcher: see FileWatcherService. start_file_watcher records
// the current paths, creates the watch folder, seeds the first root, takes
// the lock, seeds profile.md, starts the first vault rescan and watches every
// enabled existing root.
vault::IngestionResult<void> start_file_watcher(const std::string& watch_path, const std::string& db_path,
                                         const platform::AppHandlePtr& app);
// Checks (accessible folder, not a protected folder or one holding it),
// records, watches and scans a new root; returns the recorded root.
db::DbResult<util::Json> add_watch_root(const std::string& db_path, const std::string& folder,
                                        const platform::AppHandlePtr& app);
// Stops watching the root, then removes it from the database.
db::DbResult<std::uint64_t> unwatch_root(const std::string& db_path, const std::string& root_id);

// For tests: not for other modules.
inline constexpr std::uint16_t kWatcherLockPort = 3011;

// One watcher with its lock. The process keeps one (process_file_watcher());
// tests make their own on another port. All members are thread-safe.
class FileWatcherService {
 public:
  explicit FileWatcherService(std::uint16_t lock_port = kWatcherLockPort) : lock_port_(lock_port) {}
  ~FileWatcherService();
  FileWatcherService(const FileWatcherService&) = delete;
  FileWatcherService& operator=(const FileWatcherService&) = delete;

  vault::IngestionResult<void> start(const std::string& watch_path, const std::string& db_path,
                              const platform::AppHandlePtr& app);
  db::DbResult<util::Json> add_watch_root(const std::string& db_path, const std::string& folder,
                                          const platform::AppHandlePtr& app);
  db::DbResult<std::uint64_t> unwatch_root(const std::string& db_path, const std::string& root_id);

  bool running() const { return running_.load(); }
  // Folders watched now, 0 without a watcher (for tests).
  std::size_t watch_count() const;

 private:
  bool take_lock();

  const std::uint16_t lock_port_;
  std::atomic<bool> running_{false};
  util::Mutex lock_mutex_;
  int lock_fd_ GUARDED_BY(lock_mutex_) = -1;  // the listener held as the lock
  mutable util::Mutex watcher_mutex_;
  std::unique_ptr<InotifyWatcher> watcher_ GUARDED_BY(watcher_mutex_);
};

}  // namespace ingestion
