#include "main/service_mode.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  app::StartupHooks hooks;
  hooks.run_service = app::start_service;
  return app::run_program(argc, argv, hooks);
}
