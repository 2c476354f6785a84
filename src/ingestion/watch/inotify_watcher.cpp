/*
 * Turns raw inotify records into WatchNotification calls. One State holds the inotify descriptor,
 * a wake pipe, the reader thread and the map from watch descriptor to folder path. The reader
 * thread blocks in run(), and handle() looks up each record's folder in that map, because a record
 * carries at most the child's name. watch_recursive, unwatch and watch_count use the same map from
 * the caller's thread, so it is touched only under the mutex. The callback is called with the
 * mutex free.
 */
#include "ingestion/watch/inotify_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "db/files/watch_roots.hpp"
#include "util/mutex.hpp"
#include "util/paths.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"
#include "vault/file_kinds.hpp"
#include "vault/folder_walk.hpp"
#include "vault/ignore_rules.hpp"

namespace ingestion {

namespace {

// The last three flags are options, not events: a symbolic link is not followed, a child already
// unlinked but still open stops reporting, and adding a watch on anything but a folder fails.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK |
                                     IN_ONLYDIR;


// The first matching group wins. A rename arrives as two records and so becomes Remove for the old
// path and Create for the new one.
WatchEvent::Kind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return WatchEvent::Kind::Create;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF)) return WatchEvent::Kind::Remove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return WatchEvent::Kind::Modify;
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return WatchEvent::Kind::Access;
  return WatchEvent::Kind::Other;
}

}  // namespace

struct InotifyWatcher::State {
  int fd = -1;
  int wake[2] = {-1, -1};
  WatchCallback callback;
  std::thread reader;

  mutable util::Mutex mutex;
  std::map<int, std::string> dirs GUARDED_BY(mutex);  // watch descriptor -> folder path

  // The order matters: the byte wakes poll(), the join waits until run() has returned, and only
  // then are the descriptors it uses closed. The thread is not joinable when create() failed
  // before starting it. The callback must not destroy the watcher, since the reader thread would
  // then join itself.
  ~State() {
    if (wake[1] >= 0) {
      const char byte = 0;
      (void)!::write(wake[1], &byte, 1);
    }
    if (reader.joinable()) reader.join();
    if (fd >= 0) ::close(fd);
    for (int w : wake)
      if (w >= 0) ::close(w);
  }

  // Runs on the thread that met the error: the reader, or the caller of watch_recursive when a
  // sub-folder cannot be watched.
  void report_error(std::string text, bool overflowed = false) {
    callback(WatchNotification{std::unexpected(std::move(text)), overflowed});
  }

  // Adds a watch on one folder; the error text names the folder.
  [[nodiscard]] std::expected<void, std::string> add_one(const std::string& dir) {
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kWatchMask);
    if (wd < 0) {
      const int error = errno;
      if (error == ENOSPC)
        return std::unexpected(dir + ": the inotify watch limit is reached (fs.inotify.max_user_watches)");
      return std::unexpected(dir + ": " + util::errno_text(error));
    }
    util::MutexLock lock(mutex);
    // inotify returns the same descriptor for a folder that is already watched, so a repeated add
    // overwrites the path instead of creating a second entry.
    dirs[wd] = dir;
    return {};
  }

  // Watches every folder below `dir` (not `dir` itself). Files met on the way
  // are collected when asked, so a folder that appeared with content already
  // in it loses none of it.
  void add_below(const std::string& dir, std::vector<std::string>* files) {
    vault::walk_folder(dir, [&](const vault::WalkEntry& entry) {
      if (entry.type != vault::WalkEntryType::directory) {
        if (files) files->push_back(entry.path.string());
        return vault::WalkStep::next;
      }
      if (auto added = add_one(entry.path.string()); !added) {
        report_error(added.error());
        // Without a watch on this folder its subtree is skipped as well; the walk goes on with its
        // siblings.
        return vault::WalkStep::skip_children;
      }
      return vault::WalkStep::next;
    });
  }

  // Each removed watch makes the kernel queue an IN_IGNORED record; handle() then erases a
  // descriptor that is already gone from the map, which does nothing.
  void remove_under(const std::string& root) {
    util::MutexLock lock(mutex);
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (util::path_is_within(root, it->second)) {
        ::inotify_rm_watch(fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Returns a copy, so the caller can use the path after the lock is released and even after the
  // entry has been erased.
  std::optional<std::string> dir_of(int wd) const {
    util::MutexLock lock(mutex);
    auto it = dirs.find(wd);
    if (it == dirs.end()) return std::nullopt;
    return it->second;
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      report_error("the file-change event queue overflowed; changes were lost", true);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      util::MutexLock lock(mutex);
      dirs.erase(ev.wd);
      return;
    }
    const auto dir = dir_of(ev.wd);
    if (!dir) return;
    // A name is padded with null bytes and ev.len counts the padding, so it is read as a C string.
    // With folder /v/notes and name a.md the path is /v/notes/a.md; a record about the watched
    // folder itself has no name and yields /v/notes.
    const std::string path = ev.len > 0 && ev.name[0] != '\0' ? *dir + "/" + ev.name : *dir;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      std::vector<std::string> files;
      const std::string name = std::filesystem::path(path).filename().string();
      if (!vault::is_ignored_dir_name(name) && util::is_valid_utf8(name)) {
        // The watch is set before the walk: a file written earlier is found by the walk, a later
        // one raises its own event. A file in between may be reported twice, but is not lost. An
        // ignored or non-UTF-8 folder gets no watch, yet its own Create is still sent below.
        if (auto added = add_one(path); !added) {
          report_error(added.error());
        } else {
          add_below(path, &files);
        }
      }
      callback(WatchNotification{WatchEvent{WatchEvent::Kind::Create, {path}}});
      if (!files.empty()) callback(WatchNotification{WatchEvent{WatchEvent::Kind::Create, std::move(files)}});
      return;
    }
    if (is_dir && (ev.mask & IN_MOVED_FROM)) {
      // The folder lives on under another name (or outside the roots); its
      // old watches would report wrong paths.
      remove_under(path);
    }
    // A watch follows the folder, not its path, so after a move the stored paths would be stale.
    // No notification is sent for this record.
    if (ev.mask & IN_MOVE_SELF) {
      if (!(ev.len > 0)) remove_under(*dir);
      return;
    }
    callback(WatchNotification{WatchEvent{kind_of(ev.mask), {path}}});
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        report_error("poll failed: " + util::errno_text(errno));
        return;
      }
      // Checked before the inotify descriptor, so a stop request wins over events still queued.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        report_error("read failed: " + util::errno_text(errno));
        return;
      }
      for (ssize_t off = 0; off < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        handle(*ev);
        // Records vary in length: a 16-byte header plus ev->len. With a name field of 16 bytes the
        // next record starts 32 bytes on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

InotifyWatcher::InotifyWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
InotifyWatcher::~InotifyWatcher() = default;

std::expected<std::unique_ptr<InotifyWatcher>, std::string> InotifyWatcher::create(WatchCallback callback) {
  auto state = std::make_unique<State>();
  state->callback = std::move(callback);
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) return std::unexpected("inotify_init1 failed: " + util::errno_text(errno));
  if (::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected("pipe2 failed: " + util::errno_text(errno));
  // The thread gets a plain pointer to the heap object, which stays valid when the unique_ptr
  // moves into the watcher. Callback and descriptors are set before the thread starts, as run()
  // reads them without a lock. On an early return ~State closes whatever was opened.
  State* raw = state.get();
  try {
    state->reader = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the watcher thread: ") + e.what());
  }
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(state)));
}

std::expected<void, std::string> InotifyWatcher::watch_recursive(const std::string& root) {
  // unwatch passes its root through the same function, so the paths stored here and the one
  // compared there have the same form.
  const std::string dir = db::watch_root_id(root);
  if (auto added = state_->add_one(dir); !added) return added;
  state_->add_below(dir, nullptr);
  return {};
}

std::expected<void, std::string> InotifyWatcher::unwatch(const std::string& root) {
  state_->remove_under(db::watch_root_id(root));
  return {};
}

std::size_t InotifyWatcher::watch_count() const {
  util::MutexLock lock(state_->mutex);
  return state_->dirs.size();
}

}  // namespace ingestion
