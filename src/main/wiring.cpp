#include "main/wiring.hpp"

#include <mutex>

#include "db/graph/entities.hpp"
#include "device_sync/manifest.hpp"
#include "device_sync/node.hpp"
#include "device_sync/pairing_protocol.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "ingestion/watch/rescan.hpp"
#include "main/desktop_commands.hpp"
#include "main/desktop_shell.hpp"
#include "main/page_dialog.hpp"
#include "main/service_mode.hpp"
#include "main/update_service.hpp"
#include "mcp_server/agent_identity.hpp"
#include "mcp_server/notice_responder.hpp"
#include "mirrors/concept_writer.hpp"
#include "util/console.hpp"

namespace app {

// Hooks and their providers, all installed here:
//   db::concept_file_writer_hook          the mirrors' OKF concept files
//   mcp_server::retirement_check_hook     the update check's current retirement
//   app::device_sync_hook                 device sync's start and pairing
//   ingestion::manifest_update_hook       device sync's file manifest
//   ingestion::sync_folder_upkeep_hook    device sync's manifest refresh and tombstone purge
//   app::confirm_dialog_hook              the window's GTK dialog, else the page's own
//   app::path_dialog_hook                 the window's GTK chooser, else the page's own picker
//   mcp_server::tray_tooltip_hook         the desktop shell's tray icon
//   ingestion::rescan_completed_hook      the headless start-up repeats the UI address
// Seams for tests, which nothing in the program installs:
//   app::default_opener_hook              empty: xdg-open; tests install a fake
//   device_sync::start_listening_hook     tests wait for the node to listen
//   device_sync::manifest::before_hash_hook  tests change a file while it is hashed

void install_process_hooks() {
  // Entity writes keep OKF concept files in the vault in step, in both modes.
  db::concept_file_writer_hook.set(mirrors::okf_sync::write_concept_file);
  // The connector, its notice and network access ask the update check whether this version is retired.
  mcp_server::retirement_check_hook.set(current_version_retired);
  // Service mode starts device sync and pairs from a code file through these.
  device_sync_hook.set(DeviceSyncHooks{.start = device_sync::start_device_sync,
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
  ingestion::sync_folder_upkeep_hook.set(device_sync::manifest::run_manifest_upkeep);
}

void install_dialog_hooks(const platform::AppHandlePtr& app) {
  // A GTK dialog on the window; without a window the page asks, and no
  // answer is No, so nothing is destroyed unasked.
  confirm_dialog_hook.set([app](const std::string& title, const std::string& message) {
    if (auto answer = gtk_confirm_dialog(*app, title, message)) return *answer;
    return ask_in_page(*app, title, message);
  });
  path_dialog_hook.set([app](const PathDialogRequest& request) -> std::optional<std::string> {
    if (auto chosen = gtk_choose_path(*app, request)) return *chosen;
    return ask_path_in_page(*app, request);
  });
}

void install_window_hooks(DesktopShell& shell) {
  // The tray names the access requests that wait for the user.
  mcp_server::tray_tooltip_hook.set(shell.tray_tooltip_setter());
}

void install_headless_hooks(std::string address_line) {
  ingestion::rescan_completed_hook.set([line = std::move(address_line)] {
    static std::once_flag once;
    std::call_once(once, [&] { util::console::out(line); });
  });
}

}  // namespace app
