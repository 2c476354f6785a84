#include "main/wiring.hpp"

#include <mutex>

#include "device_sync/activity.hpp"
#include "device_sync/manifest.hpp"
#include "device_sync/node.hpp"
#include "device_sync/pairing_protocol.hpp"
#include "device_sync/task_sync.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "mirrors/concept_writer.hpp"
#include "ingestion/watch/rescan.hpp"
#include "main/desktop_commands.hpp"
#include "main/desktop_shell.hpp"
#include "main/page_dialog.hpp"
#include "main/service_mode.hpp"
#include "main/update_service.hpp"
#include "mcp_server/agent_identity.hpp"
#include "update_check/retirement.hpp"

namespace app {

// Hooks and their providers:
//   db::concept_file_writer_hook          the mirrors' OKF concept files, here
//   app::confirm_dialog_hook              the window's GTK dialog, else the page's own, here
//   app::path_dialog_hook                 the window's GTK chooser, else the page's own picker, here
//   mcp_server::tray_tooltip_hook         the desktop shell's tray icon, here
//   app::default_opener_hook              xdg-open when empty; tests install a fake
//   mcp_server::retirement_check_hook     the update check's current retirement, here
//   app::device_sync_hook                 device sync's start and pairing, here
//   ingestion::manifest_update_hook       device sync's file manifest, here
//   ingestion::add_sync_folder_step       device sync's manifest refresh and tombstone purge, here
// Declared for modules that install them when they are part of the build
// (until then each reports "not available" or does nothing):
//   ingestion::rescan_completed_hook      the headless start-up repeats the UI address, in startup.cpp
//   ingestion::add_sync_folder_step (a list, run in order)                              stores with sync-folder files

namespace {

// The rescan's step list only grows, so the step goes in once per process.
void install_manifest_upkeep() {
  static std::once_flag once;
  std::call_once(once, [] { ingestion::add_sync_folder_step(device_sync::manifest::run_manifest_upkeep); });
}

}  // namespace

void install_process_hooks() {
  // Entity writes keep OKF concept files in the vault in step, in both modes.
  ingestion::okf_sync::install_concept_file_writer();
  // The connector, its notice and network access ask the update check whether this version is retired.
  install_retirement_query();
  // Service mode starts device sync and pairs from a code file through these.
  device_sync_hook.set(DeviceSyncHooks{
      .start = device_sync::start_device_sync,
      .pair = [](const std::string& db_path, const std::string& code,
                 const std::string& label) -> std::expected<util::Json, std::string> {
        auto node = device_sync::running_node();
        if (!node) return std::unexpected(node.error());
        return device_sync::pair_with_code(**node, db_path, code, label);
      }});
  // The file manifest follows the watcher and the vault rescan of the folder that syncs.
  ingestion::manifest_update_hook.set([](const std::string& db_path, const std::string& path, bool removed) {
    (void)device_sync::manifest::update_manifest_for_path(db_path, path, removed);
  });
  install_manifest_upkeep();
}

StartupHooks startup_hooks() {
  StartupHooks hooks;
  hooks.run_service = start_service;
  hooks.set_app_handle = [](const platform::AppHandlePtr& handle) { device_sync::set_app_handle(handle); };
  hooks.evaluate_retirement = [] { (void)update_check::evaluate_retirement(); };
  hooks.spawn_background_check = start_background_check;
  hooks.stop_background_check = stop_background_check;
  hooks.register_commands = [](CommandRegistry& registry) {
    register_desktop_commands(registry);
    register_page_dialog_commands(registry);
  };
  hooks.install_dialogs = [](const platform::AppHandlePtr& handle) {
    // A GTK dialog on the window; without a window the page asks, and no
    // answer is No, so nothing is destroyed unasked.
    confirm_dialog_hook.set([handle](const std::string& title, const std::string& message) {
      if (auto answer = gtk_confirm_dialog(*handle, title, message)) return *answer;
      return ask_in_page(*handle, title, message);
    });
    path_dialog_hook.set([handle](const PathDialogRequest& request) -> std::optional<std::string> {
      if (auto chosen = gtk_choose_path(*handle, request)) return *chosen;
      return ask_path_in_page(*handle, request);
    });
  };
  hooks.install_desktop_hooks = [](const platform::AppHandlePtr&, DesktopShell& shell) {
    // The tray names the access requests that wait for the user.
    mcp_server::tray_tooltip_hook.set(shell.tray_tooltip_setter());
  };
  return hooks;
}

}  // namespace app
