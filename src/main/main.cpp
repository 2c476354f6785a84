#include "main/startup.hpp"

int main(int argc, char** argv) {
  app::StartupHooks hooks;
  return app::run_program(argc, argv, hooks);
}
