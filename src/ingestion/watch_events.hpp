#pragma once
// Watch event intake and debounce: a burst of notifications for one path
// becomes one hand-over, once the path has been quiet for 500 ms.
#include <chrono>
#include <functional>
#include <string>

#include "ingestion/inotify_watcher.hpp"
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
// events, records each valid UTF-8 path as pending and starts one debounce
// worker per newly pending path. Errors are printed as "Watch error: ...".
// Does no file or database work itself.
void on_watch_event(const WatchContext& context, const WatchNotification& notification);

// Body of one worker: waits in steps of 500 ms until the path has had no
// event for 500 ms, removes it from the pending paths and hands it over.
void debounce_worker(const WatchContext& context, const std::string& path);

// Number of paths waiting now (for tests).
std::size_t pending_watch_event_count();

}  // namespace ingestion
