#pragma once
// Watch event intake and debounce: a burst of notifications for one path
// becomes one hand-over, once the path has been quiet for 500 ms. Settled
// paths go to a bounded set of workers (one per core), so a burst of
// thousands of files never makes thousands of threads, descriptors and
// database connections.
#include <chrono>
#include <functional>
#include <string>

#include "ingestion/watch/inotify_watcher.hpp"
#include "platform/app_handle.hpp"

namespace ingestion {

inline constexpr std::chrono::milliseconds kDebounceQuiet{500};

// Receives a settled path; handle_path_change in the running system.
using PathHandler = std::function<void(const std::string& path, const std::string& db_path,
                                       const platform::AppHandlePtr& app)>;

// What the watcher's callback carries.
struct WatchContext {
  std::string db_path;
  platform::AppHandlePtr app;
  PathHandler handler;  // empty: handle_path_change
  // Started after a lost event queue; empty: the vault rescan.
  std::function<void()> on_overflow;
};

// The watcher's callback: keeps create, modify, remove and unspecified
// events and records each valid UTF-8 path as pending. Errors are printed as
// "Watch error: ...". Does no file or database work itself.
void on_watch_event(const WatchContext& context, const WatchNotification& notification);

// Hands `path` over again after `delay` (a file that could not be opened for
// lack of descriptors), through the running system's handler.
void retry_path_later(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                      std::chrono::milliseconds delay);

// Most hand-overs that run at once: the number of cores, at least two.
std::size_t watch_worker_limit();

// Number of paths waiting now (for tests).
std::size_t pending_watch_event_count();

}  // namespace ingestion
