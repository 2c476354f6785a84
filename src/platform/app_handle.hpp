#pragma once
// The application handle that background code keeps to reach the UI: it emits
// UI events and reaches the main window from any thread. Whoever owns the UI
// (the UI server, the desktop window) installs the sink and the window at
// start-up; until then, and in service mode, every call does nothing.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/mutex.hpp"

namespace platform {

// The window "main". Implementations carry each call over to the thread that
// owns the window, so any thread may call. Failures are swallowed: callers
// ignore them by design.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Nothing when the question failed.
  virtual std::optional<bool> is_visible() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void unminimize() = 0;
  // Asks the window to close; the window's close handler decides.
  virtual void close() = 0;
};

// Delivers one event to every open page. Must be thread-safe.
using EventSink = std::function<void(const std::string& event, const util::Json& payload)>;
// Shows a desktop notification under the application's identity; the
// desktop's error text when it could not be shown.
using Notifier = std::function<std::expected<void, std::string>(const std::string& summary, const std::string& body)>;

class AppHandle {
 public:
  // Emits `event` with `payload` to every open page; nothing when none is
  // installed or open. Never blocks on the UI, never fails.
  void emit(const std::string& event, const util::Json& payload = nullptr) const;
  // Nothing to show without a notifier (no desktop): that is no failure.
  [[nodiscard]] std::expected<void, std::string> notify(const std::string& summary, const std::string& body) const;
  std::shared_ptr<MainWindow> main_window() const;

  void set_event_sink(EventSink sink);
  void set_notifier(Notifier notifier);
  void set_main_window(std::shared_ptr<MainWindow> window);

 private:
  mutable util::Mutex mutex_;
  std::shared_ptr<const EventSink> sink_ GUARDED_BY(mutex_);
  std::shared_ptr<const Notifier> notifier_ GUARDED_BY(mutex_);
  std::shared_ptr<MainWindow> window_ GUARDED_BY(mutex_);
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// Brings the main window to the front (when there is one) and asks the UI to
// open the agent-access view: what a click on a notification does.
void on_toast_activated(const AppHandle& app);

}  // namespace platform
