#pragma once
// The late-bound graph in one place. Lower layers call up through hook slots
// (util::HookSlot) that this file fills at start-up; see wiring.cpp for which
// module answers each hook, and which hooks wait for a provider.
#include "main/startup.hpp"

namespace app {

// Hooks whose providers are ready before anything runs, in both modes.
void install_process_hooks();

// The start-up's own hooks: commands, the service branch, and the hooks that
// need the desktop window.
StartupHooks startup_hooks();

}  // namespace app
