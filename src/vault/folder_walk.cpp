#include "vault/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/text.hpp"
#include "vault/ignore_rules.hpp"
#include "vault/long_paths.hpp"

namespace vault {

namespace fs = std::filesystem;

namespace {

std::optional<WalkEntryType> type_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return WalkEntryType::directory;
    case fs::file_type::regular: return WalkEntryType::regular_file;
    case fs::file_type::symlink: return WalkEntryType::symlink;
    default: return std::nullopt;
  }
}

std::optional<WalkEntryType> type_of(mode_t mode) {
  if (S_ISDIR(mode)) return WalkEntryType::directory;
  if (S_ISREG(mode)) return WalkEntryType::regular_file;
  if (S_ISLNK(mode)) return WalkEntryType::symlink;
  return std::nullopt;
}

// One entry of a folder: its path and type, or why its type is unknown
// (no error: a type the walk leaves out).
struct Found {
  fs::path path;
  std::optional<WalkEntryType> type;
  std::error_code error;
};

// A folder being listed. One whose path is within the system's limit is
// read as the walk goes; one beyond it is read whole when it is opened (in
// steps, see long_paths.hpp) and closed at once, so no descriptor is held
// for the depth below the limit.
struct Folder {
  fs::path path;
  std::optional<fs::directory_iterator> it;
  std::vector<Found> listed;
  std::size_t next = 0;
};

std::optional<Folder> list_beyond_limit(const fs::path& folder, const WalkErrorVisitor& on_error) {
  const int fd = open_folder_any_length(folder.string());
  if (fd < 0) {
    if (on_error) on_error(folder, std::error_code(-fd, std::generic_category()));
    return std::nullopt;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    if (on_error) on_error(folder, std::error_code(error, std::generic_category()));
    return std::nullopt;
  }
  Folder out{folder, std::nullopt, {}, 0};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0 && on_error) on_error(folder, std::error_code(errno, std::generic_category()));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Found found{folder / std::string(name), std::nullopt, {}};
    // From the listing where the file system gives it, else fstatat.
    struct stat st{};
    if (entry->d_type == DT_DIR || entry->d_type == DT_REG || entry->d_type == DT_LNK) {
      found.type = type_of(static_cast<mode_t>(DTTOIF(entry->d_type)));
    } else if (entry->d_type != DT_UNKNOWN) {
      // A device, socket or FIFO: left out.
    } else if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      found.type = type_of(st.st_mode);
    } else {
      found.error = std::error_code(errno, std::generic_category());
    }
    out.listed.push_back(std::move(found));
  }
  ::closedir(dir);
  return out;
}

std::optional<Folder> open_folder(const fs::path& folder, const WalkErrorVisitor& on_error) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::filename_too_long) return list_beyond_limit(folder, on_error);
  if (ec) {
    if (on_error) on_error(folder, ec);
    return std::nullopt;
  }
  return Folder{folder, std::move(it), {}, 0};
}

// The folder's next entry; nothing once it has none left.
std::optional<Found> next_entry(Folder& folder, const WalkErrorVisitor& on_error) {
  if (!folder.it) {
    if (folder.next == folder.listed.size()) return std::nullopt;
    return std::move(folder.listed[folder.next++]);
  }
  fs::directory_iterator& it = *folder.it;
  if (it == fs::directory_iterator()) return std::nullopt;
  const fs::directory_entry entry = *it;
  std::error_code ec;
  it.increment(ec);
  // An entry that cannot be listed ends only its own folder's listing.
  if (ec) {
    if (on_error) on_error(folder.path, ec);
    it = fs::directory_iterator();
  }
  // From the folder listing where the file system gives it, else lstat.
  Found found{entry.path(), std::nullopt, {}};
  const fs::file_type type = entry.symlink_status(found.error).type();
  if (!found.error) {
    found.type = type_of(type);
  } else if (found.error == std::errc::filename_too_long) {
    struct stat st{};
    if (const int error = stat_any_length(found.path.string(), st, false); error == 0) {
      found.error.clear();
      found.type = type_of(st.st_mode);
    }
  }
  return found;
}

}  // namespace

void walk_folder(const fs::path& root, const WalkVisitor& visit) { walk_folder(root, visit, nullptr); }

void walk_folder(const fs::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error) {
  // An explicit stack: the depth of a folder tree is outside input.
  std::vector<Folder> stack;
  if (auto first = open_folder(root, on_error)) stack.push_back(std::move(*first));
  while (!stack.empty()) {
    std::optional<Found> found = next_entry(stack.back(), on_error);
    if (!found) {
      stack.pop_back();
      continue;
    }
    const std::string name = found->path.filename().string();
    if (!util::is_valid_utf8(name)) continue;
    if (!found->type) {
      if (found->error && on_error) on_error(found->path, found->error);
      continue;
    }
    const WalkEntryType type = *found->type;
    if (type == WalkEntryType::directory && is_ignored_dir_name(name)) continue;
    const WalkStep step = visit(WalkEntry{found->path, type});
    if (step == WalkStep::stop) return;
    if (type == WalkEntryType::directory && step == WalkStep::next) {
      if (auto below = open_folder(found->path, on_error)) stack.push_back(std::move(*below));
    }
  }
}

}  // namespace vault
