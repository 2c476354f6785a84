#pragma once
// A chain of nested folders whose path is longer than the system's path
// limit, for tests and benchmarks alike (no test framework here). It is made
// and removed folder by folder: no call ever takes the whole path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Removes `name` in the folder `dir` with everything below it; false when
// something stayed.
inline bool remove_at_any_depth(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::dup(fd))) {
      while (const dirent* entry = ::readdir(listing))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
          names.emplace_back(entry->d_name);
      ::closedir(listing);
    }
    bool all = true;
    for (const std::string& inner : names) all = remove_at_any_depth(fd, inner) && all;
    ::close(fd);
    return all && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
  }
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

// `levels` folders, each named `name`, below `top` (made with its parents);
// path() is the deepest one. The destructor removes `top` if it is still
// there (a test may have moved it).
class DeepFolder {
 public:
  DeepFolder(const std::filesystem::path& top, const std::string& name, int levels) : top_(top) {
    std::filesystem::create_directories(top);
    int dir = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string path = top.string();
    for (int i = 0; i < levels && dir >= 0; ++i) {
      ::mkdirat(dir, name.c_str(), 0700);
      const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
      path += "/" + name;
    }
    deepest_ = dir;
    path_ = path;
  }
  ~DeepFolder() {
    if (deepest_ >= 0) ::close(deepest_);
    const int parent = ::open(top_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      remove_at_any_depth(parent, top_.filename().string());
      ::close(parent);
    }
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  bool made() const { return deepest_ >= 0; }
  const std::string& path() const { return path_; }

  // Writes a file into the deepest folder; its whole path, or "" on failure.
  std::string write(const std::string& file_name, const std::string& content) {
    const int fd = ::openat(deepest_, file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return written ? path_ + "/" + file_name : std::string();
  }

 private:
  std::filesystem::path top_;
  std::string path_;
  int deepest_ = -1;
};

}  // namespace test_support
