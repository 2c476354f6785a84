#pragma once
// Yes/no questions asked in the page when there is no window to parent a GTK
// dialog to (the UI open in a browser). The program sends the event
// "confirm-dialog" {id, title, message}; the page shows its own dialog and
// answers with the command answer_confirm_dialog {id, confirmed}.
#include <chrono>
#include <string>

#include "main/commands.hpp"
#include "platform/app_handle.hpp"

namespace app {

// Asks the open pages; false when nobody answers within `timeout`.
bool ask_in_page(const platform::AppHandle& app, const std::string& title, const std::string& message,
                 std::chrono::milliseconds timeout = std::chrono::minutes(10));

// Registers answer_confirm_dialog.
void register_page_dialog_commands(CommandRegistry& registry);

}  // namespace app
