#pragma once
// Headless service mode ("--service"): no window, no tray and no UI server;
// the database, file watcher, connector and (when asked for) device sync run
// as in the desktop app, with paths and port from VELMORANT_* variables or
// the saved configuration. Everything it reports goes to the console.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "main/app_context.hpp"
#include "platform/app_handle.hpp"
#include "util/hook_slot.hpp"
#include "util/json.hpp"

namespace app {

// Device sync belongs to its own module, which installs these operations;
// without them, a service asked to sync reports that it could not start.
struct DeviceSyncHooks {
  std::function<std::expected<void, std::string>(const std::string& db_path)> start;
  // Pairs with a device pairing code under a label; the result holds device_id.
  std::function<std::expected<util::Json, std::string>(const std::string& db_path, const std::string& code,
                                                       const std::string& label)>
      pair;
};
extern util::HookSlot<DeviceSyncHooks> device_sync_hook;

// The start-up hook of service mode: runs the set-up and, when it fails, ends
// the process with its exit code. The shell's headless loop runs afterwards.
void start_service(const SharedAppContext& context, const platform::AppHandlePtr& app);

// For tests: not for other modules.
// VELMORANT_MCP_PORT's rule: optional "+", decimal digits, at most 65535.
std::optional<std::uint16_t> parse_service_port(std::string_view text);

}  // namespace app
