#pragma once
// The file-change watcher on Linux: inotify over whole folder trees. Each
// watched root gets a watch on every folder below it (ignored folders and
// symbolic links are never entered); a folder created or moved in later is
// watched at once and the files already in it are reported as created.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ingestion {

struct WatchEvent {
  enum class Kind { Any, Create, Modify, Remove, Access, Other };
  Kind kind = Kind::Any;
  std::vector<std::string> paths;
};

// One notification: an event, or the watcher's error text. `overflowed` marks
// the error of a lost event queue, after which only a rescan can catch up.
struct WatchNotification {
  std::expected<WatchEvent, std::string> event;
  bool overflowed = false;
};

using WatchCallback = std::function<void(const WatchNotification&)>;

class InotifyWatcher {
 public:
  // Starts the reading thread; the callback runs on it, one notification at
  // a time. The descriptors are close-on-exec.
  [[nodiscard]] static std::expected<std::unique_ptr<InotifyWatcher>, std::string> create(WatchCallback callback);
  ~InotifyWatcher();  // stops and joins the reading thread
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches `root` and every folder below it. Fails when the root itself
  // cannot be watched; a sub-folder that cannot be is reported through the
  // callback as an error.
  [[nodiscard]] std::expected<void, std::string> watch_recursive(const std::string& root);
  // Drops the watches of `root` and of every folder below it.
  [[nodiscard]] std::expected<void, std::string> unwatch(const std::string& root);

  // Number of folders watched now (for tests).
  std::size_t watch_count() const;

 private:
  struct State;
  explicit InotifyWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ingestion
