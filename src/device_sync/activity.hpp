#pragma once
// Where device sync talks to the UI and the agent activity log: progress
// events of every phase, "vault-data-changed" after a phase changed data, and
// activity-log entries for failures, each failure of a device and kind logged
// once until that pair succeeds again. Everything goes through one app handle
// stored once at set-up; before that, events are dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_sync/device_pairing_code.hpp"
#include "platform/app_handle.hpp"

namespace device_sync {

class Endpoint;

// Keeps the first handle; later calls are ignored.
void set_app_handle(platform::AppHandlePtr handle);

// "device-sync-progress" {role, phase, status, device_id, done, total}.
void emit_sync_progress(std::string_view role, std::string_view phase, std::string_view status,
                        std::string_view device_id, std::uint64_t done, std::uint64_t total);
// "vault-data-changed" with tool "device_sync".
void emit_vault_data_changed(std::vector<std::string> area, std::string_view summary);
// "mcp-agent-log": agent "device-sync", tool "device_sync:<kind>", message
// "<kind> with <subject> failed", response `detail`.
void log_sync_activity(std::string_view kind, std::string_view subject, std::string_view detail);
// Logs a failure unless the same failure (its dial diagnostic aside) was the
// last one logged for this device and kind; a success forgets the pair.
void log_sync_outcome(std::string_view kind, std::string_view device_id, const std::optional<std::string>& failure);

inline constexpr std::string_view kDocumentSync = "document sync";
inline constexpr std::string_view kTaskSync = "task sync";
inline constexpr std::string_view kRecordsSync = "records sync";

// "<error> [dialed relay=none direct=[<addresses>]; endpoint's view of peer: <view>]"
std::string describe_dial_attempt(const Endpoint& endpoint, const NodeAddr& address, std::string_view error);
// "<n> file(s) skipped: " and the first three entries, "; and <n - 3> more" beyond.
std::string summarize_skipped_files(const std::vector<std::string>& failed);

// One per running phase, created right after its first "running" event. Its
// end sends the one final event ("done" once succeed() was called, else
// "failed", with done and total 0) on every way out, a dropped coroutine
// frame included.
class SyncProgressGuard {
 public:
  SyncProgressGuard(std::string device_id, std::string_view role, std::string_view phase);
  ~SyncProgressGuard();
  SyncProgressGuard(const SyncProgressGuard&) = delete;
  SyncProgressGuard& operator=(const SyncProgressGuard&) = delete;
  void succeed() { succeeded_ = true; }

 private:
  std::string device_id_;
  std::string_view role_;
  std::string_view phase_;
  bool succeeded_ = false;
};

}  // namespace device_sync
