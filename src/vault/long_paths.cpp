#include "vault/long_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vault {

namespace {

// Closes the descriptor it holds, unless it is AT_FDCWD.
class Dir {
 public:
  explicit Dir(int fd) : fd_(fd) {}
  ~Dir() { reset(AT_FDCWD); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens the folder `folder` names (relative to `from`) step by step, each
// step shorter than the limit. Returns 0 or the errno.
int open_in_steps(std::string_view folder, Dir& dir) {
  std::size_t at = 0;
  if (folder.starts_with('/')) {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return errno;
    dir.reset(root);
    at = folder.find_first_not_of('/');
    if (at == std::string_view::npos) return 0;
  }
  while (at < folder.size()) {
    // As many whole components as fit below the limit; one component is
    // never longer than NAME_MAX, so each step takes at least one.
    std::size_t end = at;
    for (std::size_t next = at; next < folder.size();) {
      std::size_t slash = folder.find('/', next);
      if (slash == std::string_view::npos) slash = folder.size();
      if (slash - at > kPathLimitBytes && end > at) break;
      end = slash;
      next = slash + 1;
    }
    const std::string step(folder.substr(at, end - at));
    const int next = ::openat(dir.get(), step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return errno;
    dir.reset(next);
    at = folder.find_first_not_of('/', end);
    if (at == std::string_view::npos) break;
  }
  return 0;
}

// The folder holding `path`'s last component, opened in steps, and that
// component. Returns 0 or the errno.
int open_parent(const std::string& path, Dir& dir, std::string& name) {
  std::string_view text = path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    name = std::string(text);
    return 0;
  }
  name = std::string(text.substr(slash + 1));
  return open_in_steps(slash == 0 ? std::string_view("/") : text.substr(0, slash), dir);
}

}  // namespace

bool beyond_path_limit(std::string_view path) { return path.size() > kPathLimitBytes; }

int stat_any_length(const std::string& path, struct stat& st, bool follow) {
  if (!beyond_path_limit(path)) {
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 ? 0 : errno;
  }
  Dir dir(AT_FDCWD);
  std::string name;
  if (const int error = open_parent(path, dir, name); error != 0) return error;
  return ::fstatat(dir.get(), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int open_folder_any_length(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!beyond_path_limit(path)) {
    const int fd = ::open(path.c_str(), kFlags);
    return fd >= 0 ? fd : -errno;
  }
  Dir dir(AT_FDCWD);
  std::string name;
  if (const int error = open_parent(path, dir, name); error != 0) return -error;
  const int fd = ::openat(dir.get(), name.c_str(), kFlags);
  return fd >= 0 ? fd : -errno;
}

}  // namespace vault
