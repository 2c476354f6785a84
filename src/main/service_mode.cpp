/*
 * Brings the program up without a window. setup_service settles the paths and port, opens the
 * database and then starts the file watcher, device sync if wanted, and the MCP server; the order
 * matters, because the watch root is only looked up once the database is open. A failed step
 * yields an exit code, with which start_service ends the process. Device sync runs on a detached
 * thread and reaches its module through device_sync_hook, so a slow or failing start does not hold
 * up the rest.
 */
#include "main/service_mode.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "db/files/watch_roots.hpp"
#include "db/schema.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "main/background_threads.hpp"
#include "mcp_server/access_guard.hpp"
#include "mcp_server/notice_responder.hpp"
#include "platform/environment.hpp"
#include "platform/last_config.hpp"
#include "platform/secure_file.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace app {

namespace {

// Read afresh before each attempt, so operations installed after the thread began are picked up on
// the next try. With nothing installed, both functions are empty and callers must test them before
// calling.
DeviceSyncHooks sync_hooks() {
  const auto installed = device_sync_hook.get();
  return installed ? *installed : DeviceSyncHooks{};
}

// Body of a detached thread, hence the arguments by value: the caller's strings may be gone while
// it runs. It first retries the start until it succeeds, then polls the code file for as long as
// the process lives. It returns early when the version is retired or no code file was given.
void run_service_device_sync(std::string db_path, std::optional<std::string> code_file) {
  for (;;) {
    auto hooks = sync_hooks();
    auto started = hooks.start ? hooks.start(db_path)
                               : std::expected<void, std::string>(std::unexpected(std::string("device sync is not available in this build")));
    if (started) break;
    if (mcp_server::version_is_retired()) {
      util::console::err(fmt::format("--service: device sync stays off: {}", started.error()));
      return;
    }
    util::console::err(fmt::format("--service: device sync did not start ({}); retrying in 30s", started.error()));
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  (void)db::set_device_sync_enabled(db_path, true);
  util::console::out("--service: device sync is on");
  if (!code_file) return;
  util::console::out(fmt::format("--service: watching {} for a pairing code", *code_file));
  for (;;) {
    // A file that cannot be read just means no code yet, and a blank one is left in place for the
    // next look in five seconds.
    if (auto content = platform::read_file(*code_file)) {
      const std::string code(util::trim(*content));
      if (!code.empty()) {
        auto hooks = sync_hooks();
        auto paired = hooks.pair ? hooks.pair(db_path, code, "headless service")
                                 : std::expected<util::Json, std::string>(
                                       std::unexpected(std::string("device sync is not available in this build")));
        if (paired)
          util::console::out(fmt::format("--service: paired ({})", util::dump_json(*paired)));
        else
          util::console::err(fmt::format("--service: pairing failed: {}", paired.error()));
        std::error_code ec;
        // Removed after a failed pairing as well, so the same code is not tried again every five
        // seconds; another attempt needs the file written anew.
        std::filesystem::remove(*code_file, ec);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace

std::optional<std::uint16_t> parse_service_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits at most keep the value below 100000, so it cannot overflow before the range check.
  // "+8080" gives 8080, "70000" passes the loop but fails the range, and "000080" is refused for
  // its length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

util::HookSlot<DeviceSyncHooks> device_sync_hook;

namespace {

// The service branch of the set-up step. Returns nothing when the services
// are started, else the exit code (1) after its console line.
std::optional<int> setup_service(const SharedAppContext& context, const platform::AppHandlePtr& app) {
  const auto saved = platform::load_last_config();
  std::optional<std::string> db_path = platform::env_text("VELMORANT_DB_PATH");
  // Each setting falls back on its own, so a path from the environment can be combined with a
  // saved one.
  if (!db_path && saved) db_path = saved->db_path;
  std::optional<std::string> watch_path = platform::env_text("VELMORANT_WATCH_PATH");
  if (!watch_path && saved) watch_path = saved->watch_path;
  std::uint16_t port = kDefaultMcpPort;
  std::optional<std::uint16_t> env_port;
  if (auto raw = platform::env_text("VELMORANT_MCP_PORT")) env_port = parse_service_port(*raw);
  // A variable that does not parse counts as unset: "70000" leads to the saved port, or to the
  // default when none is saved.
  if (env_port) {
    port = *env_port;
  } else if (saved && saved->mcp_port) {
    port = *saved->mcp_port;
  }
  if (!db_path || !watch_path) {
    util::console::err(
        "--service: no configuration found. Complete onboarding once via the normal desktop app first (or set "
        "VELMORANT_DB_PATH/VELMORANT_WATCH_PATH), then install the background service.");
    return 1;
  }
  context->set_paths(*db_path, *watch_path);
  context->set_mcp_port(port);

  // A first run makes the database folder, as the desktop's first run does.
  if (auto folder = ensure_database_folder(*db_path); !folder) {
    util::console::err(fmt::format("--service: {}", folder.error()));
    return 1;
  }
  // The console is the user's own: the error keeps its paths.
  if (auto ready = db::open_database(*db_path); !ready) {
    util::console::err(
        fmt::format("--service: failed to initialize database: {}", db::init_failure_text(ready.error())));
    return 1;
  }
  // From here on this root, not the configured path, is what the context, the saved configuration,
  // the watcher and the server use.
  const std::string root = db::primary_watch_root(*db_path, *watch_path);
  context->set_watch_path(root);
  // Values taken from the environment are saved too, so a later start can do without the
  // variables.
  platform::save_last_config(*db_path, root, port);

  spawn_file_watcher_thread(root, *db_path, app);

  const bool enable_sync = platform::env_text("VELMORANT_SERVICE_ENABLE_SYNC") == std::optional<std::string>("1");
  std::optional<std::string> code_file = platform::env_text("VELMORANT_SERVICE_PAIR_CODE_FILE");
  // An empty variable counts as unset; otherwise it would switch sync on and have the thread poll
  // a file without a name.
  if (code_file && code_file->empty()) code_file.reset();
  // run_service_device_sync stores this switch once sync has started, so later starts resume sync
  // without any variable.
  const bool stored_sync = db::get_device_sync_enabled(*db_path).value_or(false);
  if (enable_sync || code_file || stored_sync)
    std::thread(run_service_device_sync, *db_path, code_file).detach();

  spawn_mcp_server_thread(*db_path, root, port, app);
  const std::string code = mcp_server::pairing::load_or_create_pairing_code();
  util::console::out(fmt::format("Running in --service mode (no window/tray) — MCP server on 0.0.0.0:{}", port));
  util::console::out(fmt::format("LAN pairing code: {} (required for any non-loopback request; see {})", code,
                                 platform::env_text("VELMORANT_PAIRING_CODE_FILE").value_or("the OS keyring")));
  return std::nullopt;
}

}  // namespace

void start_service(const SharedAppContext& context, const platform::AppHandlePtr& app) {
  if (auto code = setup_service(context, app)) {
    // _Exit runs no destructors and need not flush open streams, so the error line is flushed
    // first.
    std::fflush(nullptr);
    std::_Exit(*code);
  }
}

}  // namespace app
