#include "ingestion/okf_concept_writer.hpp"
#include "main/desktop_commands.hpp"
#include "main/desktop_shell.hpp"
#include "main/page_dialog.hpp"
#include "main/service_mode.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  // Entity writes keep OKF concept files in the vault in step, in both modes.
  ingestion::okf_sync::install_concept_file_writer();
  app::StartupHooks hooks;
  hooks.run_service = app::start_service;
  hooks.register_commands = [](app::CommandRegistry& registry) {
    app::register_desktop_commands(registry);
    app::register_page_dialog_commands(registry);
  };
  hooks.install_dialogs = [](const platform::AppHandlePtr& handle) {
    // A GTK dialog on the window; without a window the page asks, and no
    // answer is No, so nothing is destroyed unasked.
    app::set_confirm_dialog([handle](const std::string& title, const std::string& message) {
      if (auto answer = app::gtk_confirm_dialog(*handle, title, message)) return *answer;
      return app::ask_in_page(*handle, title, message);
    });
    app::set_path_dialog([handle](const app::PathDialogRequest& request) -> std::optional<std::string> {
      if (auto chosen = app::gtk_choose_path(*handle, request)) return *chosen;
      return app::ask_path_in_page(*handle, request);
    });
  };
  return app::run_program(argc, argv, hooks);
}
