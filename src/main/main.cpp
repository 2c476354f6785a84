#include "main/desktop_commands.hpp"
#include "main/service_mode.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  app::StartupHooks hooks;
  hooks.run_service = app::start_service;
  hooks.register_commands = app::register_desktop_commands;
  return app::run_program(argc, argv, hooks);
}
