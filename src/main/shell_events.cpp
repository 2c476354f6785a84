/*
 * Turns tray and close events into actions on the main window. QUIT_REQUESTED links the two
 * handlers: "Quit" sets it and asks the window to close, and the close request that follows reads
 * it and is let through instead of hiding the window.
 */
#include "main/shell_events.hpp"

#include "util/console.hpp"

namespace app {

std::atomic<bool> QUIT_REQUESTED{false};

namespace {

// Hides a visible window; shows and focuses a hidden one (or one whose
// visibility cannot be told). Nothing without a window.
void toggle_main_window(platform::MainWindow* window) {
  if (window == nullptr) return;
  if (window->is_visible().value_or(false)) {
    window->hide();
  } else {
    window->show();
    window->focus();
  }
}

}  // namespace

TrayOutcome on_tray_event(const platform::AppHandle& app, TrayEventKind kind, std::string_view menu_item_id) {
  if (kind == TrayEventKind::LeftClick || (kind == TrayEventKind::MenuItem && menu_item_id == kTrayToggleId)) {
    toggle_main_window(app.main_window().get());
    return TrayOutcome::Handled;
  }
  if (kind == TrayEventKind::MenuItem && menu_item_id == kTrayQuitId) {
    // Must come before close(): with the flag still false, the close handler would only hide the
    // window.
    QUIT_REQUESTED.exchange(true);
    if (auto window = app.main_window()) {
      window->close();
      return TrayOutcome::Handled;
    }
    return TrayOutcome::ExitNow;
  }
  // Right clicks, double clicks and unknown menu ids change nothing.
  return TrayOutcome::Handled;
}

CloseDecision on_window_close_requested(platform::MainWindow& window) {
  if (QUIT_REQUESTED.load()) return CloseDecision::Allow;
  window.hide();
  return CloseDecision::HideInstead;
}

void on_run_exit() { util::console::out("Application shutting down."); }

}  // namespace app
