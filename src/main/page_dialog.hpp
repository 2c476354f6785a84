#pragma once
// Yes/no questions and path pickers asked in the page when there is no
// window to parent a GTK dialog to (the UI open in a browser). The program
// sends the event "confirm-dialog" {id, title, message}; the page shows its own
// dialog and answers with the command answer_confirm_dialog {id, confirmed}.
// Path pickers go the same way: the event "path-dialog" {id, kind, title,
// suggested_name, extension}, the page browses with list_folder and answers
// with answer_path_dialog {id, path} (null: cancelled).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "main/commands.hpp"
#include "util/hook_slot.hpp"
#include "platform/app_handle.hpp"

namespace app {

// Asks the open pages; false when nobody answers within `timeout`.
bool ask_in_page(const platform::AppHandle& app, const std::string& title, const std::string& message,
                 std::chrono::milliseconds timeout = std::chrono::minutes(10));

enum class PathDialogKind { Folder, SaveFile, OpenFile };

struct PathDialogRequest {
  PathDialogKind kind = PathDialogKind::Folder;
  std::string title;
  std::string suggested_name;  // SaveFile: the proposed file name
  std::string filter_name;     // files: the filter's label ("Velmorant Backup")
  std::string extension;       // files: the filter's extension, without the dot
};

// Asks the open pages for a path; nothing when cancelled or unanswered.
std::optional<std::string> ask_path_in_page(const platform::AppHandle& app, const PathDialogRequest& request,
                                            std::chrono::milliseconds timeout = std::chrono::minutes(10));

// How the path pickers ask: the start-up installs a GTK chooser that falls
// back to the page. Without one installed, the page is asked.
using PathDialog = std::function<std::optional<std::string>(const PathDialogRequest& request)>;
extern util::HookSlot<PathDialog> path_dialog_hook;

// Registers answer_confirm_dialog, answer_path_dialog, list_folder and the
// pickers browse_folder, browse_backup_save_location and browse_backup_file.
void register_page_dialog_commands(CommandRegistry& registry);

}  // namespace app
