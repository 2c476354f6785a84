#include "main/desktop_commands.hpp"
#include "main/desktop_shell.hpp"
#include "main/service_mode.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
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
