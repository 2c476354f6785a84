#pragma once
// Watch event intake: the notifications the watcher keeps go to the queue of
// settled paths (ingestion/index/path_queue.hpp).
#include <string>

#include "ingestion/index/path_queue.hpp"
#include "ingestion/watch/inotify_watcher.hpp"

namespace ingestion {

// The watcher's callback: keeps create, modify, remove and unspecified
// events and records each valid UTF-8 path as pending. Errors are printed as
// "Watch error: ...". Does no file or database work itself.
void on_watch_event(const WatchContext& context, const WatchNotification& notification);

}  // namespace ingestion
