#include "vault/folder_walk.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "util/text.hpp"
#include "vault/ignore_rules.hpp"

namespace vault {

namespace fs = std::filesystem;

namespace {

std::optional<WalkEntryType> entry_type(const fs::directory_entry& entry, std::error_code& ec) {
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

std::optional<fs::directory_iterator> open_folder(const fs::path& folder, const WalkErrorVisitor& on_error) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (on_error) on_error(folder, ec);
    return std::nullopt;
  }
  return it;
}

}  // namespace

void walk_folder(const fs::path& root, const WalkVisitor& visit) { walk_folder(root, visit, nullptr); }

void walk_folder(const fs::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error) {
  // An explicit stack: the depth of a folder tree is outside input; beside
  // each listing, the folder it lists.
  std::vector<fs::directory_iterator> stack;
  std::vector<fs::path> folders;
  if (auto first = open_folder(root, on_error)) {
    stack.push_back(std::move(*first));
    folders.push_back(root);
  }
  while (!stack.empty()) {
    fs::directory_iterator& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      folders.pop_back();
      continue;
    }
    const fs::directory_entry entry = *it;
    std::error_code ec;
    it.increment(ec);
    // An entry that cannot be listed ends only its own folder's listing.
    if (ec) {
      if (on_error) on_error(folders.back(), ec);
      stack.back() = fs::directory_iterator();
    }

    const std::string name = entry.path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    const auto type = entry_type(entry, ec);
    if (!type) {
      if (ec && on_error) on_error(entry.path(), ec);
      continue;
    }
    if (*type == WalkEntryType::directory && is_ignored_dir_name(name)) continue;
    const WalkStep step = visit(WalkEntry{entry.path(), *type});
    if (step == WalkStep::stop) return;
    if (*type == WalkEntryType::directory && step == WalkStep::next) {
      if (auto below = open_folder(entry.path(), on_error)) {
        stack.push_back(std::move(*below));
        folders.push_back(entry.path());
      }
    }
  }
}

}  // namespace vault
