#pragma once
// Tray, window and exit events of the desktop mode: closing the window only
// hides it; the program ends when the user picks "Quit" in the tray menu.
// The handlers act on the window "main" through platform::MainWindow, so the
// same logic drives the GTK window and test doubles. Main thread only, except
// QUIT_REQUESTED, which any thread may read.
#include <atomic>
#include <string_view>

#include "platform/app_handle.hpp"

namespace app {

// Set by "Quit" (and by a termination signal), never cleared: a close request
// after it is meant for real.
extern std::atomic<bool> QUIT_REQUESTED;

inline constexpr std::string_view kTrayToggleId = "toggle";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayToggleLabel = "Show/Hide Velmorant";
inline constexpr std::string_view kTrayQuitLabel = "Quit";

enum class TrayEventKind { LeftClick, RightClick, DoubleClick, MenuItem };

enum class TrayOutcome {
  Handled,
  // "Quit" with no main window: the shell removes the tray icon and ends the
  // process with exit code 0 at once.
  ExitNow,
};

TrayOutcome on_tray_event(const platform::AppHandle& app, TrayEventKind kind, std::string_view menu_item_id = {});

enum class CloseDecision { Allow, HideInstead };

// A close request of the main window: let it through once quitting, else hide
// the window and keep its page alive.
CloseDecision on_window_close_requested(platform::MainWindow& window);

// The event loop is ending: prints "[Velmorant] Application shutting down.".
void on_run_exit();

}  // namespace app
