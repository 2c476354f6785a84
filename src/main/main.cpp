/*
 * Installs the process hooks before run_program starts and returns its exit code.
 */
#include "main/startup.hpp"
#include "main/wiring.hpp"

int main(int argc, char** argv) {
  app::install_process_hooks();
  return app::run_program(argc, argv);
}
