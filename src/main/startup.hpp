#pragma once
// Program entry in both modes: the desktop application (UI server, window and
// tray) and the headless service started with "--service".
#include <functional>
#include <memory>

#include "main/app_context.hpp"
#include "main/commands.hpp"
#include "platform/app_handle.hpp"

namespace app {

class DesktopShell;

// What the start-up calls in the modules that own the background services.
// Each is optional: a module that is not part of the build leaves its hook
// empty, and its service simply does not run.
struct StartupHooks {
  // Adds the desktop commands to the registry.
  std::function<void(CommandRegistry&)> register_commands;
  // Hands the application handle to device sync, which keeps it once.
  std::function<void(const platform::AppHandlePtr&)> set_app_handle;
  // Publishes this version's retirement state from the saved update state.
  std::function<void()> evaluate_retirement;
  // Starts the periodic update check; stop_background_check ends it at exit.
  std::function<void(const SharedAppContext&, const platform::AppHandlePtr&)> spawn_background_check;
  std::function<void()> stop_background_check;
  // Service mode: the headless start-up (paths, database, services). Its
  // failures end the process themselves.
  std::function<void(const SharedAppContext&, const platform::AppHandlePtr&)> run_service;
  // Desktop mode, once the window exists: installs the hooks that need it
  // (dialogs, the tray tooltip). Not called without a window.
  std::function<void(const platform::AppHandlePtr&, DesktopShell&)> install_desktop_hooks;
  // Both modes: how the commands ask the user (a dialog on the window, or the
  // page's own dialog when there is no window).
  std::function<void(const platform::AppHandlePtr&)> install_dialogs;
};

// The whole program: returns the exit code (0 after a duplicate launch or a
// normal end). Prints "[Velmorant] Application shutting down." when its
// event loop ends.
int run_program(int argc, char** argv, const StartupHooks& hooks);

}  // namespace app
