#include "main/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "db/core/connection.hpp"
#include "db/tasks/recurrence.hpp"
#include "device_sync/activity.hpp"
#include "main/desktop_commands.hpp"
#include "main/desktop_shell.hpp"
#include "main/page_dialog.hpp"
#include "main/service_mode.hpp"
#include "main/shell_events.hpp"
#include "main/ui_server.hpp"
#include "main/unfinished_backups.hpp"
#include "main/update_service.hpp"
#include "main/wiring.hpp"
#include "platform/child_process.hpp"
#include "platform/instance_lock.hpp"
#include "platform/known_folders.hpp"
#include "platform/last_config.hpp"
#include "update_check/retirement.hpp"
#include "util/background_work.hpp"
#include "util/console.hpp"

namespace app {

namespace {

constexpr std::string_view kDuplicateLaunchNotice =
    "Another instance is already running (possibly as a background --service) \xE2\x80\x94 exiting this duplicate "
    "launch rather than opening a second window or starting a second backend.";

[[noreturn]] void fatal(const std::string& message) {
  util::console::err(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

// Ends the process once the loop is over, and the programs it runs (PDF
// readers) with it. Runtime tasks (the update check sleeps for hours) must not
// hold the exit up, so no destructor waits for them.
[[noreturn]] void finish() {
  platform::end_running_children();
  stop_background_check();
  on_run_exit();
  db::tasks::stop_recurrence_maintenance();
  db::close_idle_connections();
  std::fflush(nullptr);
  std::_Exit(0);
}

// One command through the registry, as the page sends it; its error text, if any.
std::optional<std::string> run_command(const CommandRegistry& registry, const CommandContext& ctx,
                                       const std::string& name, util::Json args) {
  std::promise<CommandResult> answer;
  auto future = answer.get_future();
  registry.invoke(name, std::move(args), ctx, [&answer](CommandResult r) { answer.set_value(std::move(r)); });
  auto result = future.get();
  if (result) return std::nullopt;
  return result.error();
}

// Without a window nobody may open the page for hours, while agents already
// call: a saved configuration starts what the page would start, in its order
// and through the same commands, so the page later finds the engine running.
void start_engine_from_saved_config(std::shared_ptr<CommandRegistry> registry, CommandContext ctx) {
  const auto saved = platform::load_last_config();
  std::error_code ec;
  if (!saved || !std::filesystem::is_regular_file(saved->db_path, ec)) return;
  util::run_in_background([registry, ctx, config = *saved] {
    util::console::out("Starting with the saved configuration: " + config.db_path);
    const auto step = [&](const std::string& name, util::Json args) {
      auto failed = run_command(*registry, ctx, name, std::move(args));
      if (failed) util::console::err(fmt::format("Start with the saved configuration: {}: {}", name, *failed));
      return !failed;
    };
    if (!step("init_database", {{"dbPath", config.db_path}})) return;
    if (!step("start_file_watcher", {{"watchPath", config.watch_path}, {"persist", true}})) return;
    if (config.mcp_enabled == std::optional<bool>(false)) {
      step("serve_connector_off_notice", util::Json::object());
    } else {
      step("start_mcp_server", {{"persist", true}});
    }
    step("start_recurrence_maintenance", util::Json::object());
    step("resume_device_sync_if_enabled", util::Json::object());
  });
}

}  // namespace

int run_program(int argc, char** argv) {
  util::console::init();
  const std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  const bool service_mode = has_argument(args, kServiceArgument);

  // The lock comes before anything else, GTK included: a duplicate launch
  // without a display still gets its notice, and creates nothing.
  const auto base_dir = platform::config_base_dir();
  auto lock = platform::acquire_instance_lock(platform::instance_lock_dir(base_dir), platform::kAppIdentifier,
                                              platform::CreateLockDir::Yes);
  if (!lock) fatal("Failed to take the single-instance lock: " + lock.error());
  if (std::holds_alternative<platform::AlreadyRunning>(*lock)) {
    util::console::err(kDuplicateLaunchNotice);
    return 0;
  }
  static platform::InstanceLock held = std::move(std::get<platform::InstanceLock>(*lock));
  install_termination_handlers();
  remove_unfinished_backups();

  auto context = build_app_context(base_dir);
  if (!context) fatal(context.error());
  SharedAppContext state = std::move(*context);

  auto registry = std::make_shared<CommandRegistry>();
  register_shell_commands(*registry);
  register_desktop_commands(*registry);
  register_page_dialog_commands(*registry);

  auto app = std::make_shared<platform::AppHandle>();
  // Device sync keeps the handle once, for its UI events.
  device_sync::set_app_handle(app);
  // This version's retirement state, from the saved update state.
  (void)update_check::evaluate_retirement();
  start_background_check(state, app);

  if (service_mode) {
    // No UI server, no window, no tray: nothing here needs a display.
    start_service(state, app);
    run_headless_loop();
    finish();
  }

  auto server = UiServer::start(registry, CommandContext{state, app});
  if (!server) fatal("Failed to start the UI server: " + server.error());
  std::shared_ptr<UiServer> ui(std::move(*server));
  app->set_event_sink([weak = std::weak_ptr<UiServer>(ui)](const std::string& event, const util::Json& payload) {
    if (auto live = weak.lock()) live->broadcast(event, payload);
  });

  const bool minimized = has_argument(args, kMinimizedArgument);
  if (open_display(argc, argv)) {
    auto shell = DesktopShell::create(app, {ui->launch_url(), ui->origin(), minimized});
    if (!shell) fatal("Failed to create the main window: " + shell.error());
    install_dialog_hooks(app);
    install_window_hooks(**shell);
    (*shell)->run();
    finish();
  }

  // No display: the same program keeps serving its UI to a browser, and its
  // questions are asked in the page.
  install_dialog_hooks(app);
  const std::string address_line = "No display for the desktop window; open the UI in a browser at " + ui->launch_url();
  util::console::out(address_line);
  start_engine_from_saved_config(registry, CommandContext{state, app});
  install_headless_hooks(address_line);
  run_headless_loop();
  finish();
}

}  // namespace app
