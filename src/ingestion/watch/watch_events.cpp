/*
 * Filters watcher notifications and queues each path with a due time of now plus kDebounceQuiet.
 * An error queues nothing, but a lost event queue also triggers on_overflow if it is set.
 */
#include "ingestion/watch/watch_events.hpp"

#include <memory>

#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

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
  // One copy of the context serves every path of this notification and outlives the call.
  const auto shared = std::make_shared<const WatchContext>(context);
  for (const std::string& path : event.paths) {
    if (!util::is_valid_utf8(path)) continue;
    hand_over_when_quiet(path, shared, std::chrono::steady_clock::now() + kDebounceQuiet);
  }
}

}  // namespace ingestion
