/*
 * Keeps one optional pair of path texts behind a mutex and hands out copies of it. Setters build
 * their strings first, then swap them in under the lock; the two fallback readers go through
 * current_paths(), so they can move out of a private copy. The slot starts empty, and nothing here
 * empties it again once it is set.
 */
#include "platform/current_paths.hpp"
#include "util/mutex.hpp"

#include <mutex>

namespace platform {

namespace {
util::Mutex g_mutex;
std::optional<CurrentPaths> g_paths GUARDED_BY(g_mutex);
}  // namespace

void set_current_paths_from_str(std::string_view db_path, std::string_view watch_path) {
  // Copies are made before the lock and the old texts released after it, so
  // the lock covers only the swap.
  std::optional<CurrentPaths> next = CurrentPaths{std::string(db_path), std::string(watch_path)};
  {
    util::MutexLock lock(g_mutex);
    g_paths.swap(next);
  }
}

void set_current_paths(const std::string& db_path, const std::string& watch_path) {
  set_current_paths_from_str(db_path, watch_path);
}

void set_current_db_path(std::string_view db_path) {
  std::string next(db_path);
  // Declared after `next`, so the lock is released first and the old text is freed outside it.
  util::MutexLock lock(g_mutex);
  // Setting one half creates the pair, and from then on the other half reads as an empty text, not
  // as the caller's fallback.
  if (!g_paths) g_paths.emplace();
  g_paths->db_path.swap(next);
}

void set_current_watch_path(std::string_view watch_path) {
  std::string next(watch_path);
  util::MutexLock lock(g_mutex);
  if (!g_paths) g_paths.emplace();
  g_paths->watch_path.swap(next);
}

std::optional<CurrentPaths> current_paths() {
  util::MutexLock lock(g_mutex);
  return g_paths;
}

std::string active_db_path_or(std::string_view fallback) {
  if (auto paths = current_paths()) return std::move(paths->db_path);
  return std::string(fallback);
}

std::string active_vault_root_or(std::string_view fallback) {
  if (auto paths = current_paths()) return std::move(paths->watch_path);
  return std::string(fallback);
}

}  // namespace platform
