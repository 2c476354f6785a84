#pragma once
// The process-wide pair (database path, watch path) the system works on right
// now: the one copy. The application context reads and writes its paths here;
// tool handlers, ingestion and the graph store, which run where the context is
// not at hand, read the same pair, so a change made in the UI reaches them
// without a restart. The slot only carries texts: it opens and
// checks nothing. Thread-safe; both texts change together under one lock.
// It sits in this low layer so that ingestion and the stores can read it too.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

struct CurrentPaths {
  std::string db_path;
  std::string watch_path;
  bool operator==(const CurrentPaths&) const = default;
};

void set_current_paths_from_str(std::string_view db_path, std::string_view watch_path);
// Replace one half; the other half stays (empty when nothing was set before).
void set_current_db_path(std::string_view db_path);
void set_current_watch_path(std::string_view watch_path);

// A copy of the pair; nothing before the first set.
std::optional<CurrentPaths> current_paths();
std::string active_db_path_or(std::string_view fallback);
std::string active_vault_root_or(std::string_view fallback);

// For tests: not for other modules.
void set_current_paths(const std::string& db_path, const std::string& watch_path);

}  // namespace platform
