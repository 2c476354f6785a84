#include "ingestion/okf_concept_writer.hpp"
#include "main/desktop_commands.hpp"
#include "main/desktop_shell.hpp"
#include "main/page_dialog.hpp"
#include "main/service_mode.hpp"
#include "main/startup.hpp"
#include "main/update_service.hpp"
#include "update_check/retirement.hpp"

int main(int argc, char** argv) {
  // Entity writes keep OKF concept files in the vault in step, in both modes.
  ingestion::okf_sync::install_concept_file_writer();
  app::install_retirement_query();
  app::StartupHooks hooks;
  hooks.evaluate_retirement = [] { (void)update_check::evaluate_retirement(); };
  hooks.spawn_background_check = app::start_background_check;
  hooks.stop_background_check = app::stop_background_check;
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
  };
  return app::run_program(argc, argv, hooks);
}
