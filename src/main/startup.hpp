#pragma once
// Program entry in both modes: the desktop application (UI server, window and
// tray) and the headless service started with "--service".

namespace app {

// The whole program: returns the exit code (0 after a duplicate launch or a
// normal end). Prints "[Velmorant] Application shutting down." when its
// event loop ends. The late-bound hooks go in first (install_process_hooks).
int run_program(int argc, char** argv);

}  // namespace app
