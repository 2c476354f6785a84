/*
 * Copies an existing file to a time-stamped sibling before it is overwritten, then deletes older
 * siblings; a failed copy is returned as an error, while trouble listing or deleting old copies
 * still returns the new copy's path.
 */
#include "ingestion/backup_copy.hpp"

#include <algorithm>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "util/text.hpp"

namespace ingestion {

IngestionResult<std::optional<std::filesystem::path>> backup_before_overwrite(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The link itself is tested, so a dangling symlink counts as existing and ends in the copy error
  // below, not in an empty result.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<fs::path>{};

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path.string() + ".before-overwrite-" + stamp;
  std::string candidate = base;
  // A second copy within the same second gets "-1", the next "-2".
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) candidate = base + "-" + std::to_string(n);

  if (!fs::copy_file(path, candidate, fs::copy_options::none, ec))
    return std::unexpected(
        IngestionError::extraction(path.string(), "Failed to back up existing file before overwrite: " + ec.message()));

  // Keep the five newest copies; the fixed-width stamp makes name order age order.
  const std::string name = path.filename().string();
  if (path.has_parent_path() && util::is_valid_utf8(name)) {
    const std::string prefix = name + ".before-overwrite-";
    std::vector<fs::path> copies;
    // A listing that breaks off leaves ec set, so nothing is deleted on a partial view.
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (util::is_valid_utf8(entry) && entry.starts_with(prefix)) copies.push_back(it->path());
    }
    if (!ec && copies.size() >= 6) {
      std::stable_sort(copies.begin(), copies.end(),
                       [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
      // The new copy counts too: of 7, indexes 0 and 1 go.
      for (std::size_t i = 0; i + 5 < copies.size(); ++i) fs::remove(copies[i], ec);
    }
  }
  return std::optional<fs::path>(candidate);
}

}  // namespace ingestion
