#pragma once
// The desktop half of the window shell: a GTK window "main" with a WebKitGTK
// view pointed at the UI server, the tray icon with its menu, desktop
// notifications and message dialogs. Main thread only, except where a
// function says otherwise.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "main/page_dialog.hpp"
#include "platform/app_handle.hpp"

namespace app {

// Opens GTK on the session's display. False when there is none (no DISPLAY or
// WAYLAND_DISPLAY, or it cannot be reached): the program then keeps running
// without a window.
bool open_display(int& argc, char**& argv);

struct DesktopShellOptions {
  std::string url;     // the UI server's launch address, secret included
  std::string origin;  // the UI server's origin: the view never leaves it
  bool minimized = false;
};

class DesktopShell {
 public:
  // Creates the window "main" (hidden), the tray and the notifier, installs
  // the window, the notifier and the dialog host in `app`, and shows the
  // window unless minimized. open_display must have succeeded.
  [[nodiscard]] static std::expected<std::unique_ptr<DesktopShell>, std::string> create(
      platform::AppHandlePtr app, const DesktopShellOptions& options);
  ~DesktopShell();

  // Runs the GTK loop until the last window is gone or a quit ends it.
  void run();

  // Sets the tray icon's title, which the desktop shows as its tooltip. The
  // function may be called from any thread and outlive the shell (it then
  // does nothing).
  std::function<void(const std::string&)> tray_tooltip_setter();

  struct Impl;

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// SIGINT and SIGTERM end the program the way the tray's "Quit" does. Installed
// first thing, so a signal that arrives during start-up is not lost: it is
// handled as soon as an event loop runs.
void install_termination_handlers();

// Without a display: a plain GLib loop (notifications and timers still work)
// until SIGINT or SIGTERM.
void run_headless_loop();

// Shows an information dialog with Yes and No over the window "main" and waits
// for the answer; true when the user confirmed. Any thread. Fails when there
// is no window to show it in (service mode, or no display), so the caller can
// fall back to the page's own dialog.
[[nodiscard]] std::expected<bool, std::string> gtk_confirm_dialog(const platform::AppHandle& app,
                                                                  const std::string& title, const std::string& text);

// Shows a GTK file chooser (folder, save or open, as asked) over the window
// "main" and waits; nothing when cancelled. Any thread. Fails when there is
// no window, so the caller can ask the page instead.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> gtk_choose_path(const platform::AppHandle& app,
                                                                                     const PathDialogRequest& request);

}  // namespace app
