/*
 * Keeps the event sink, the notifier and the window as shared pointers behind one mutex. Callers
 * copy the pointer under the lock and use it after release, so a setter can swap in a replacement
 * meanwhile while the call in progress keeps the old object alive.
 */
#include "platform/app_handle.hpp"
#include "util/mutex.hpp"

namespace platform {

void AppHandle::emit(const std::string& event, const util::Json& payload) const {
  std::shared_ptr<const EventSink> sink;
  {
    util::MutexLock lock(mutex_);
    sink = sink_;
  }
  // Called outside the lock: a sink may take its own locks or be slow.
  if (sink && *sink) (*sink)(event, payload);
}

std::expected<void, std::string> AppHandle::notify(const std::string& summary, const std::string& body) const {
  std::shared_ptr<const Notifier> notifier;
  {
    util::MutexLock lock(mutex_);
    notifier = notifier_;
  }
  // Both tests are needed: the pointer is null until set_notifier runs, and an installed
  // std::function may itself be empty, which would throw when called.
  if (notifier && *notifier) return (*notifier)(summary, body);
  return {};
}

std::shared_ptr<MainWindow> AppHandle::main_window() const {
  util::MutexLock lock(mutex_);
  return window_;
}

void AppHandle::set_event_sink(EventSink sink) {
  auto next = std::make_shared<const EventSink>(std::move(sink));
  util::MutexLock lock(mutex_);
  sink_ = std::move(next);
}

void AppHandle::set_notifier(Notifier notifier) {
  auto next = std::make_shared<const Notifier>(std::move(notifier));
  util::MutexLock lock(mutex_);
  notifier_ = std::move(next);
}

void AppHandle::set_main_window(std::shared_ptr<MainWindow> window) {
  util::MutexLock lock(mutex_);
  window_ = std::move(window);
}

void on_toast_activated(const AppHandle& app) {
  if (auto window = app.main_window()) {
    window->unminimize();
    window->show();
    window->focus();
  }
  // Sent with or without a window, so pages open elsewhere still react.
  app.emit("open-agent-access", nullptr);
}

}  // namespace platform
