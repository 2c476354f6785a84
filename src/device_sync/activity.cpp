/*
 * Sends device sync's progress, data changes and failures to the app through one shared handle.
 * Running phases report progress, and SyncProgressGuard sends the closing event from its
 * destructor. Failures pass through log_sync_outcome, which drops repeats before log_sync_activity
 * builds the entry. The handle and the memory of logged failures each have their own mutex.
 */
#include "device_sync/activity.hpp"

#include <map>
#include <mutex>

#include "device_sync/endpoint.hpp"
#include "platform/agent_activity.hpp"
#include "platform/vault_data_changed.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace device_sync {

namespace {

util::Mutex handle_mutex;
platform::AppHandlePtr app_handle GUARDED_BY(handle_mutex);  // set once

// Returns a copy of the pointer, so handle_mutex is already free when the caller emits.
platform::AppHandlePtr handle() {
  util::MutexLock lock(handle_mutex);
  return app_handle;
}

util::Mutex failures_mutex;
// The last failure logged per (device id, kind), without its dial diagnostic.
std::map<std::pair<std::string, std::string>, std::string> last_failures GUARDED_BY(failures_mutex);

// Must match the start of what describe_dial_attempt appends; otherwise a mere change of addresses
// would make an old failure look new.
constexpr std::string_view kDialMark = " [dialed";

}  // namespace

void set_app_handle(platform::AppHandlePtr handle) {
  util::MutexLock lock(handle_mutex);
  // A null handle leaves the slot open, so a later call can still fill it.
  if (!app_handle) app_handle = std::move(handle);
}

void emit_sync_progress(std::string_view role, std::string_view phase, std::string_view status,
                        std::string_view device_id, std::uint64_t done, std::uint64_t total) {
  const auto app = handle();
  if (!app) return;
  util::Json payload = util::Json::object();
  payload["role"] = role;
  payload["phase"] = phase;
  payload["status"] = status;
  payload["device_id"] = device_id;
  payload["done"] = done;
  payload["total"] = total;
  app->emit("device-sync-progress", payload);
}

void emit_vault_data_changed(std::vector<std::string> area, std::string_view summary) {
  if (const auto app = handle()) platform::emit_vault_data_changed(*app, std::move(area), "device_sync", summary);
}

void log_sync_activity(std::string_view kind, std::string_view subject, std::string_view detail) {
  const auto app = handle();
  if (!app) return;
  platform::AgentLogEntry entry{util::now_rfc3339_local(),
                                "device-sync",
                                "",
                                "device_sync:" + std::string(kind),
                                std::string(subject),
                                std::string(kind) + " with " + std::string(subject) + " failed",
                                std::string(detail)};
  platform::emit_agent_log_entry(*app, entry);
}

void log_sync_outcome(std::string_view kind, std::string_view device_id, const std::optional<std::string>& failure) {
  // Held until the entry is sent, so two threads with the same failure log it once. Logging takes
  // handle_mutex inside this lock; code that needs both must keep that order.
  util::MutexLock lock(failures_mutex);
  auto key = std::make_pair(std::string(device_id), std::string(kind));
  if (!failure) {
    last_failures.erase(key);
    return;
  }
  // "timeout [dialed relay=none ..." is remembered as "timeout". Without the mark, find answers
  // npos and substr keeps the whole text.
  std::string text = failure->substr(0, failure->find(kDialMark));
  if (auto it = last_failures.find(key); it != last_failures.end() && it->second == text) return;
  last_failures[std::move(key)] = std::move(text);
  // The entry carries the full failure with its diagnostic; only the comparison leaves it out. key
  // and text have been moved from by now.
  log_sync_activity(kind, device_id, *failure);
}

std::string describe_dial_attempt(const Endpoint&, const NodeAddr& address, std::string_view error) {
  // The set is already in the stated order (IPv4 first, then address, port).
  std::string direct;
  for (const auto& a : address.direct_addresses) {
    if (!direct.empty()) direct += ", ";
    direct += socket_address_text(a);
  }
  // The endpoint keeps no record of peers beyond the current connection, so
  // it has no view of its own to add.
  return std::string(error) + " [dialed relay=none direct=[" + direct + "]; endpoint's view of peer: none]";
}

// Five entries a to e give "5 file(s) skipped: a; b; c; and 2 more"; exactly three give no tail.
std::string summarize_skipped_files(const std::vector<std::string>& failed) {
  std::string text = std::to_string(failed.size()) + " file(s) skipped: ";
  for (std::size_t i = 0; i < failed.size() && i < 3; ++i) {
    if (i > 0) text += "; ";
    text += failed[i];
  }
  if (failed.size() > 3) text += "; and " + std::to_string(failed.size() - 3) + " more";
  return text;
}

// The device id is owned, but role and phase are kept as views, so their text must outlive the
// guard, as string literals do.
SyncProgressGuard::SyncProgressGuard(std::string device_id, std::string_view role, std::string_view phase)
    : device_id_(std::move(device_id)), role_(role), phase_(phase) {}

SyncProgressGuard::~SyncProgressGuard() {
  emit_sync_progress(role_, phase_, succeeded_ ? "done" : "failed", device_id_, 0, 0);
}

}  // namespace device_sync
