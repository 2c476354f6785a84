#include "vault/folder_walk.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "util/text.hpp"
#include "vault/ignore_rules.hpp"

namespace ingestion {

namespace fs = std::filesystem;

namespace {

std::optional<WalkEntryType> entry_type(const fs::directory_entry& entry) {
  std::error_code ec;
  // From the folder listing where the file system gives it, else lstat.
  const fs::file_type type = entry.symlink_status(ec).type();
  if (ec) return std::nullopt;
  switch (type) {
    case fs::file_type::directory: return WalkEntryType::directory;
    case fs::file_type::regular: return WalkEntryType::regular_file;
    case fs::file_type::symlink: return WalkEntryType::symlink;
    default: return std::nullopt;
  }
}

std::optional<fs::directory_iterator> open_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  return it;
}

}  // namespace

void walk_folder(const fs::path& root, const WalkVisitor& visit) {
  // An explicit stack: the depth of a folder tree is outside input.
  std::vector<fs::directory_iterator> stack;
  if (auto first = open_folder(root)) stack.push_back(std::move(*first));
  while (!stack.empty()) {
    fs::directory_iterator& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry entry = *it;
    std::error_code ec;
    it.increment(ec);
    // An entry that cannot be listed ends only its own folder's listing.
    if (ec) stack.back() = fs::directory_iterator();

    const std::string name = entry.path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    const auto type = entry_type(entry);
    if (!type) continue;
    if (*type == WalkEntryType::directory && is_ignored_dir_name(name)) continue;
    const WalkStep step = visit(WalkEntry{entry.path(), *type});
    if (step == WalkStep::stop) return;
    if (*type == WalkEntryType::directory && step == WalkStep::next) {
      if (auto below = open_folder(entry.path())) stack.push_back(std::move(*below));
    }
  }
}

}  // namespace ingestion
