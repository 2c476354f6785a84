/*
 * Debounces file events with one background worker per pending path. on_watch_event stamps the
 * path in a shared map and starts a worker only if the path was not there yet; debounce_worker
 * sleeps until the stamp is old enough, erases the entry and calls the handler.
 */
#include "ingestion/watch_events.hpp"

#include "util/background_work.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "ingestion/ingest_file.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

using Clock = std::chrono::steady_clock;

struct PendingPaths {
  std::mutex mutex;
  std::map<std::string, Clock::time_point> last_event;  // guarded by mutex
};

PendingPaths& pending() {
  static PendingPaths paths;
  return paths;
}

void hand_over(const WatchContext& context, const std::string& path) {
  if (context.handler) {
    context.handler(path, context.db_path, context.app);
  } else {
    handle_path_change(path, context.db_path, context.app);
  }
}

bool kept(WatchEvent::Kind kind) {
  return kind == WatchEvent::Kind::Any || kind == WatchEvent::Kind::Create || kind == WatchEvent::Kind::Modify ||
         kind == WatchEvent::Kind::Remove;
}

}  // namespace

void on_watch_event(const WatchContext& context, const WatchNotification& notification) {
  if (!notification.event) {
    util::console::err("Watch error: " + notification.event.error());
    if (notification.overflowed && context.on_overflow) context.on_overflow();
    return;
  }
  const WatchEvent& event = *notification.event;
  if (!kept(event.kind)) return;
  for (const std::string& path : event.paths) {
    if (!util::is_valid_utf8(path)) continue;
    bool is_new = false;
    {
      std::lock_guard lock(pending().mutex);
      // A repeated event only renews the time, which the worker already waiting will read.
      auto [it, inserted] = pending().last_event.insert_or_assign(path, Clock::now());
      is_new = inserted;
    }
    if (!is_new) continue;
    if (!util::start_in_background([context, path] { debounce_worker(context, path); })) {
      // Without a worker the path would stay pending for good and no later
      // event would start one: hand it over now, undebounced.
      {
        std::lock_guard lock(pending().mutex);
        pending().last_event.erase(path);
      }
      hand_over(context, path);
    }
  }
}

// With events at 0 and 300 ms, the worker wakes at about 500 ms, sees 200 ms of quiet and sleeps
// again; at about 1000 ms it sees 700 ms and hands over. The entry is erased before the hand-over,
// so an event during the handler starts a new worker. Leaving the loop releases the mutex, so a
// slow handler does not block intake.
void debounce_worker(const WatchContext& context, const std::string& path) {
  for (;;) {
    std::this_thread::sleep_for(kDebounceQuiet);
    std::lock_guard lock(pending().mutex);
    auto it = pending().last_event.find(path);
    if (it == pending().last_event.end() || Clock::now() - it->second >= kDebounceQuiet) {
      if (it != pending().last_event.end()) pending().last_event.erase(it);
      break;
    }
  }
  hand_over(context, path);
}

std::size_t pending_watch_event_count() {
  std::lock_guard lock(pending().mutex);
  return pending().last_event.size();
}

}  // namespace ingestion
