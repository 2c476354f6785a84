/*
 * Keeps one live inotify watcher per machine port and turns its events into index updates.
 * Starting prepares the vault folder, takes a loopback port as a lock between processes, watches
 * each enabled root that is present and then launches a rescan; a caller that finds a watcher
 * already running gets a rescan instead. Adding or dropping a root later changes both the database
 * row and the live watcher. The free functions at the end all go through a single service object,
 * whose watcher and lock descriptor each have their own mutex.
 */
#include "ingestion/watch/file_watcher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "db/files/removal.hpp"
#include "db/files/watch_roots.hpp"
#include "ingestion/watch/rescan.hpp"
#include "ingestion/watch/watch_events.hpp"
#include "mirrors/profile_seed.hpp"
#include "platform/current_paths.hpp"
#include "platform/known_folders.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"
#include "util/paths.hpp"

namespace ingestion {

namespace fs = std::filesystem;

namespace {

// fs::canonical needs the path to exist, so a missing folder gives nothing here, just as an
// unreadable one does.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

vault::IngestionError map_watcher_error(const std::string& watcher_error) { return vault::IngestionError::watcher(watcher_error); }

// The folders no watch root may be or contain, in check order; those whose
// source is unknown are left out.
std::vector<std::string> protected_folders() {
  std::vector<std::string> out;
  const auto home = platform::home_dir();
  if (home) out.push_back(home->string());
  if (auto dir = platform::user_config_dir()) out.push_back(dir->string());
  if (auto dir = platform::user_data_dir()) out.push_back(dir->string());
  out.push_back((platform::config_base_dir() / "VelmorantDrive").string());
  if (home) out.push_back((*home / ".local").string());
  for (const char* dir : {"/usr", "/etc", "/bin", "/sbin", "/lib", "/boot", "/proc", "/sys", "/dev", "/var", "/opt",
                          "/usr/local"})
    out.emplace_back(dir);
  return out;
}

}  // namespace

// The watcher goes before the port is released, so another process cannot take over while this one
// still holds its watches.
FileWatcherService::~FileWatcherService() {
  {
    util::MutexLock lock(watcher_mutex_);
    watcher_.reset();
  }
  util::MutexLock lock(lock_mutex_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The kernel grants a listening port to one socket at a time and frees it when the process dies,
// even by a crash, so no stale lock can remain as it could with a lock file. No connection is
// accepted here; holding the descriptor is the whole point.
bool FileWatcherService::take_lock() {
  // Close-on-exec: a child program (ffmpeg, xdg-open) must never inherit the
  // listener, or the port stays taken after this process ends.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // On Linux this lets a restart bind despite old connections in TIME_WAIT, yet still refuses a
  // port that another socket is listening on.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(lock_port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding alone is not exclusive: with SO_REUSEADDR, Linux lets two sockets bind the same port
  // while neither listens. The listen call settles which one owns it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return false;
  }
  util::MutexLock lock(lock_mutex_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = fd;
  return true;
}

// Losing the port to another process counts as success, since a rescan still runs. Errors come
// back only when the vault folder cannot be created or the watcher cannot be set up.
vault::IngestionResult<void> FileWatcherService::start(const std::string& watch_path, const std::string& db_path,
                                                const platform::AppHandlePtr& app) {
  platform::set_current_paths_from_str(db_path, watch_path);
  std::error_code ec;
  const auto known_roots = db::list_watch_roots(db_path);
  // A failed database read leaves this false, so an unreadable root list is never mistaken for a
  // first run that may create the whole path.
  const bool first_root = known_roots && known_roots->empty();
  const fs::path parent = fs::path(watch_path).parent_path();
  if (fs::is_directory(watch_path, ec)) {
    // Nothing to create.
  } else if (first_root) {
    fs::create_directories(watch_path, ec);
    if (ec) return std::unexpected(map_watcher_error("Cannot create watch directory: " + ec.message()));
  } else if (!parent.empty() && fs::is_directory(parent, ec)) {
    // Creates the last level only. With /home/me present, /home/me/notes is made; with /mnt/usb
    // gone, /mnt/usb/vault falls through to the branch below and is flagged as missing.
    fs::create_directory(watch_path, ec);
    if (ec) return std::unexpected(map_watcher_error("Cannot create watch directory: " + ec.message()));
  } else {
    // A vault on an unplugged drive: an empty stand-in would read as every
    // file deleted, and the next rescan would purge its index.
    util::console::out("Watch directory missing, flagging rather than recreating: " + watch_path);
    (void)db::set_watch_root_missing(db_path, watch_path, true);
  }

  if (first_root) {
    if (auto seeded = db::add_watch_root(db_path, watch_path); !seeded)
      util::console::err("Could not seed primary watch root: " + db::fmt_db_error_redacted(seeded.error()));
  }

  const auto rescan_only = [&] {
    util::console::out("File watcher already running — rescanning vault at: " + watch_path);
    start_vault_rescan(db_path, app);
    return vault::IngestionResult<void>{};
  };
  // Checked before the lock because this process's own listener would make the bind fail, and the
  // message would then blame another process.
  if (running_.load()) return rescan_only();
  if (!take_lock()) {
    util::console::out(fmt::format(
        "File watcher active in another Velmorant process (port {}) — running one-shot rescan for {}", lock_port_,
        watch_path));
    start_vault_rescan(db_path, app);
    return {};
  }
  // Sets and tests the flag in one step, so if two starts both got past the earlier check, just
  // one goes on to build a watcher.
  if (running_.exchange(true)) return rescan_only();

  // Runs before any folder is watched, so whatever it writes in the vault raises no event and is
  // left to the first rescan.
  mirrors::seed_profile_md(watch_path, db_path);

  // The callbacks outlive this call, so they hold their own copies of the path and the app handle
  // rather than references.
  WatchContext context{db_path, app, {}, [db_path, app] { start_vault_rescan(db_path, app); }};
  auto watcher = InotifyWatcher::create([context](const WatchNotification& n) { on_watch_event(context, n); });
  if (!watcher) {
    start_vault_rescan(db_path, app);
    return std::unexpected(map_watcher_error(watcher.error()));
  }

  // If the list cannot be read, no root is watched, but the start still succeeds and the rescan
  // still runs.
  const auto roots = db::list_watch_roots(db_path).value_or(std::vector<db::WatchRoot>{});
  std::size_t watched = 0;
  for (const auto& row : roots) {
    if (!row.enabled) continue;
    const std::string& root_id = row.root_id;
    if (!fs::is_directory(root_id, ec)) continue;
    if (auto added = (*watcher)->watch_recursive(root_id); added) {
      ++watched;
    } else {
      util::console::err(fmt::format("Cannot watch {}: {}", root_id, added.error()));
    }
  }
  // The total includes disabled and absent roots: with three rows, one disabled and one unplugged,
  // this reports 1 of 3.
  util::console::out(fmt::format("File watcher started on {} of {} configured root(s)", watched, roots.size()));
  {
    util::MutexLock lock(watcher_mutex_);
    watcher_ = std::move(*watcher);
  }
  // The first rescan starts once the folders are watched: a file written
  // between the scan's listing and the watch would otherwise be missed until
  // the next rescan.
  start_vault_rescan(db_path, app);
  return {};
}

db::DbResult<util::Json> FileWatcherService::add_watch_root(const std::string& db_path, const std::string& folder,
                                                            const platform::AppHandlePtr& app) {
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  if (ec) return std::unexpected(db::DbError::query(fmt::format("'{}' is not accessible: {}", folder, ec.message())));
  if (!fs::is_directory(status)) return std::unexpected(db::DbError::query(fmt::format("'{}' is not a directory", folder)));
  // Resolves symbolic links so that the checks compare real locations. Where /bin links to
  // /usr/bin, choosing either one is refused.
  const auto chosen = fs::canonical(folder, ec);
  if (ec) return std::unexpected(db::DbError::query(fmt::format("Could not resolve '{}': {}", folder, ec.message())));

  for (const std::string& guarded : protected_folders()) {
    const auto canonical = canonical_or_none(guarded);
    if (!canonical) continue;
    if (*canonical == chosen)
      return std::unexpected(db::DbError::query(fmt::format(
          "'{}' is a protected system or user-profile directory and cannot be watched directly. Choose a "
          "subdirectory instead.",
          folder)));
    if (util::path_is_within(chosen.string(), canonical->string()))
      return std::unexpected(db::DbError::query(fmt::format(
          "'{}' contains the protected directory '{}' and cannot be watched. Choose a more specific subdirectory "
          "instead.",
          folder, guarded)));
  }

  // The row is written before the watch is tried, and a failed watch is only logged, so the root
  // stays configured and is still scanned.
  auto recorded = db::add_watch_root(db_path, folder);
  if (!recorded) return recorded;
  std::string root_id = folder;
  // The database may store the folder under another spelling; its root_id is the one to watch and
  // scan, with the given text as fallback.
  if (auto it = recorded->find("root_id"); it != recorded->end() && it->is_string()) root_id = it->get<std::string>();
  {
    util::MutexLock lock(watcher_mutex_);
    // Null until a start in this process has published its watcher; the root is then just recorded
    // and scanned.
    if (watcher_) {
      if (auto watched = watcher_->watch_recursive(root_id); !watched)
        util::console::err(fmt::format("Cannot watch newly added root {}: {}", root_id, watched.error()));
    }
  }
  scan_new_root_task(root_id, db_path, app);
  return recorded;
}

db::DbResult<std::uint64_t> FileWatcherService::unwatch_root(const std::string& db_path, const std::string& root_id) {
  {
    util::MutexLock lock(watcher_mutex_);
    // The result is ignored so that a root that was not being watched, such as one on an absent
    // drive, can still be removed from the database.
    if (watcher_) (void)watcher_->unwatch(root_id);
  }
  return db::remove_watch_root(db_path, root_id);
}

std::size_t FileWatcherService::watch_count() const {
  util::MutexLock lock(watcher_mutex_);
  return watcher_ ? watcher_->watch_count() : 0;
}

namespace {

// The process's watcher.
FileWatcherService& process_file_watcher() {
  // Never destroyed: detached workers may still reach it while the process exits.
  static auto* service = new FileWatcherService();
  return *service;
}

}  // namespace

vault::IngestionResult<void> start_file_watcher(const std::string& watch_path, const std::string& db_path,
                                         const platform::AppHandlePtr& app) {
  return process_file_watcher().start(watch_path, db_path, app);
}

db::DbResult<util::Json> add_watch_root(const std::string& db_path, const std::string& folder,
                                        const platform::AppHandlePtr& app) {
  return process_file_watcher().add_watch_root(db_path, folder, app);
}

db::DbResult<std::uint64_t> unwatch_root(const std::string& db_path, const std::string& root_id) {
  return process_file_watcher().unwatch_root(db_path, root_id);
}

}  // namespace ingestion
