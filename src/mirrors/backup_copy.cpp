#include "mirrors/backup_copy.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "util/text.hpp"

namespace ingestion {

IngestionResult<std::optional<std::filesystem::path>> backup_before_overwrite(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<fs::path>{};

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path.string() + ".before-overwrite-" + stamp;
  // Counters continue after the highest one of this second: reusing a number
  // freed by pruning would give the newest copy an old place in the order,
  // and the next prune would delete it.
  std::string candidate = base;
  bool taken = fs::exists(fs::symlink_status(candidate, ec));
  std::uint64_t highest = 0;
  const std::string stem = fs::path(base).filename().string() + "-";
  for (fs::directory_iterator it(fs::path(base).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(stem)) continue;
    const std::string digits = entry.substr(stem.size());
    if (digits.empty() || digits.size() >= 19 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    highest = std::max<std::uint64_t>(highest, std::stoull(digits));
    taken = true;
  }
  if (taken) {
    std::uint64_t n = highest + 1;
    candidate = base + "-" + std::to_string(n);
    while (fs::exists(fs::symlink_status(candidate, ec))) candidate = base + "-" + std::to_string(++n);
  }

  if (!fs::copy_file(path, candidate, fs::copy_options::none, ec))
    return std::unexpected(
        IngestionError::extraction(path.string(), "Failed to back up existing file before overwrite: " + ec.message()));

  // Keep the five newest copies; the fixed-width stamp makes name order age order.
  const std::string name = path.filename().string();
  if (path.has_parent_path() && util::is_valid_utf8(name)) {
    const std::string prefix = name + ".before-overwrite-";
    std::vector<fs::path> copies;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (util::is_valid_utf8(entry) && entry.starts_with(prefix)) copies.push_back(it->path());
    }
    if (!ec && copies.size() >= 6) {
      // Age order: the stamp, then the counter as a number ("-10" after "-9").
      const auto age = [&prefix](const fs::path& p) {
        const std::string n = p.filename().string();
        const std::size_t stamp_end = std::min(n.size(), prefix.size() + 15);
        std::uint64_t counter = 0;
        if (stamp_end < n.size() && n[stamp_end] == '-') {
          const std::string digits = n.substr(stamp_end + 1);
          if (!digits.empty() && digits.size() < 19 && digits.find_first_not_of("0123456789") == std::string::npos)
            counter = std::stoull(digits);
          else
            counter = UINT64_MAX;
        } else if (stamp_end < n.size()) {
          counter = UINT64_MAX;
        }
        return std::pair(n.substr(0, stamp_end), counter);
      };
      std::stable_sort(copies.begin(), copies.end(),
                       [&age](const fs::path& a, const fs::path& b) { return age(a) < age(b); });
      for (std::size_t i = 0; i + 5 < copies.size(); ++i) fs::remove(copies[i], ec);
    }
  }
  return std::optional<fs::path>(candidate);
}

}  // namespace ingestion
