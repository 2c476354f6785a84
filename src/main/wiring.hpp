#pragma once
// The late-bound graph in one place. Lower layers call up through hook slots
// (util::HookSlot); this file's functions fill every one of them, each at the
// point of start-up where its provider exists. wiring.cpp lists which module
// answers each hook.
#include <string>

#include "platform/app_handle.hpp"

namespace app {

class DesktopShell;

// Hooks whose providers are ready before anything runs, in both modes.
void install_process_hooks();

// Both modes, once the application handle exists: how the commands ask the
// user (a dialog on the window, or the page's own dialog without one).
void install_dialog_hooks(const platform::AppHandlePtr& app);

// Desktop mode, once the window exists.
void install_window_hooks(DesktopShell& shell);

// No display: the line that tells where the UI is, repeated once when the
// first rescan ends (its indexing lines bury it).
void install_headless_hooks(std::string address_line);

}  // namespace app
