#pragma once
// The one walk over a vault folder that the rescan, the watcher, the index
// status and the bundle check share, so what the program looks at is decided
// in one place.
#include <filesystem>
#include <functional>
#include <system_error>

namespace vault {

enum class WalkEntryType { directory, regular_file, symlink };

struct WalkEntry {
  const std::filesystem::path& path;
  WalkEntryType type;
};

enum class WalkStep { next, skip_children, stop };

using WalkVisitor = std::function<WalkStep(const WalkEntry& entry)>;

// Visits every entry below `root` (not `root` itself), depth first, parents
// before their children. Left out: ignored folders with everything below them,
// names that are not valid UTF-8 (with everything below), and devices,
// sockets and FIFOs (opening one can block for good). Links are reported,
// never followed. A folder that cannot be read is left out alone; the walk
// goes on with its siblings. Folders below a path longer than the system's
// limit are walked too (their paths are reported as they are; see
// long_paths.hpp for reaching them). The walk holds one open folder per level
// within the limit, none below it.
void walk_folder(const std::filesystem::path& root, const WalkVisitor& visit);

// Called for a folder (the root included) that could not be opened or listed
// to its end, and for an entry whose type could not be read. A caller that
// treats "not seen" as "gone" must not do so below such a path.
using WalkErrorVisitor = std::function<void(const std::filesystem::path& path, const std::error_code& error)>;
void walk_folder(const std::filesystem::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error);

}  // namespace vault
