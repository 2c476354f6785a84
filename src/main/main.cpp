#include "ingestion/okf_concept_writer.hpp"
#include "main/desktop_commands.hpp"
#include "main/desktop_shell.hpp"
#include "main/service_mode.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  // Entity writes keep OKF concept files in the vault in step, in both modes.
  ingestion::okf_sync::install_concept_file_writer();
  app::StartupHooks hooks;
  hooks.run_service = app::start_service;
  hooks.register_commands = app::register_desktop_commands;
  hooks.install_dialogs = [](const platform::AppHandlePtr& handle) {
    // Without the window the answer is No: nothing is destroyed unasked.
    app::set_confirm_dialog([handle](const std::string& title, const std::string& message) {
      return app::gtk_confirm_dialog(*handle, title, message).value_or(false);
    });
  };
  return app::run_program(argc, argv, hooks);
}
