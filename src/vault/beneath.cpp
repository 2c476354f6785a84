/*
 * Opens folders under a root without leaving it, and reads, replaces, appends to and lists files
 * by name relative to a folder descriptor. path_below yields the kind of relative path
 * open_dir_beneath walks, and the descriptor from that walk can serve as `dir` for the other
 * functions, so the path is not resolved again from the top. Failures come back as errno values or
 * their text. Where the kernel has no openat2, the walk opens one component at a time instead.
 */
#include "vault/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "util/system_error.hpp"

namespace vault {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// openat2 beneath `root`; ENOSYS where the kernel has no openat2.
int open_beneath(int root, const fs::path& relative) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = kDirFlags;
  // Links that stay under the root are followed; one that leads out, or is absolute, fails with
  // EXDEV.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
#else
  (void)root;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

// One component below `dir`, never through a link; made first when missing.
int open_component(int dir, const std::string& name, bool make_missing) {
  int fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && make_missing) {
    // EEXIST means someone else made the name in between; the second open then decides whether it
    // is a folder.
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
  }
  // O_PATH with O_NOFOLLOW opens a link itself; O_DIRECTORY then refuses it.
  return fd;
}

bool has_openat2(int root) {
  // Probed once per process, so the first root's answer serves later ones; any error but ENOSYS
  // counts as present.
  static const bool present = [root] {
    const int fd = open_beneath(root, ".");
    if (fd >= 0) ::close(fd);
    return !(fd < 0 && errno == ENOSYS);
  }();
  return present;
}

}  // namespace

std::optional<fs::path> path_below(const fs::path& root, const fs::path& target) {
  fs::path base = root.lexically_normal();
  if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) base = base.parent_path();
  const fs::path relative = target.lexically_normal().lexically_relative(base);
  // Compares texts only, resolving no links: under /a/b, /a/b/c/../d gives "d", while /a/x gives
  // "../x" and /a/b itself ".", both refused.
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
  return relative;
}

std::expected<RegularFile, int> open_dir_beneath(const fs::path& root, const fs::path& relative, bool make_missing) {
  RegularFile base(::open(root.c_str(), kDirFlags));
  if (base.get() < 0) return std::unexpected(errno);
  const bool beneath = has_openat2(base.get());
  // A duplicate, because `base` must stay open for the whole walk; an empty or "." path returns
  // this descriptor of the root.
  RegularFile current(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return std::unexpected(errno);
  fs::path prefix;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "/") continue;
    if (name == "..") return std::unexpected(EXDEV);
    prefix /= part;
    int fd = -1;
    if (beneath) {
      // Resolved from the root, not from `current`, so a link in a subfolder may climb with ".."
      // as long as it stays beneath the root.
      fd = open_beneath(base.get(), prefix);
      if (fd < 0 && errno == ENOENT && make_missing) {
        // Made in the folder already opened beneath the root, so a link
        // swapped in elsewhere in the path cannot place it.
        if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
        fd = open_beneath(base.get(), prefix);
      }
    } else {
      // This branch refuses links altogether, even those that stay beneath the root.
      fd = open_component(current.get(), name, make_missing);
    }
    if (fd < 0) return std::unexpected(errno);
    current = RegularFile(fd);
  }
  return current;
}

namespace {

// Writes all of `content`, counting in `done` what went out; 0 or the errno.
int write_fully(int fd, std::string_view content, std::size_t& done) {
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> write_file_in_dir(int dir, const std::string& name, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp = fmt::format(".{}.velmorant-sync-tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
  mode_t mode = 0644;
  // A replaced file keeps its permission bits. A link under this name is not followed: the new
  // file gets 0644 and the rename replaces the link itself.
  if (struct stat st{}; ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(util::errno_text(errno));
  std::size_t done = 0;
  int err = write_fully(fd, content, done);
  // The umask may have cut the mode given to openat, so it is set again exactly.
  if (!err && ::fchmod(fd, mode) != 0) err = errno;
  // Synced before the rename, so that after a crash the name does not point at content that never
  // reached the disk.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(util::errno_text(err));
  }
  return {};
}

std::expected<std::uintmax_t, std::string> append_file_in_dir(int dir, const std::string& name,
                                                              std::string_view content) {
  // Without O_CREAT a missing file is an error, and O_NONBLOCK keeps a FIFO from stalling the open
  // before its type is checked.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(util::errno_text(errno));
  int err = 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  std::size_t done = 0;
  if (!err) err = write_fully(fd, content, done);
  if (!err && ::fsync(fd) != 0) err = errno;
  // Half an append would leave text no one asked for.
  if (err && done > 0) (void)::ftruncate(fd, st.st_size);
  if (::close(fd) != 0 && !err) err = errno;
  if (err) return std::unexpected(util::errno_text(err));
  // The size before the append plus what was written: 100 and 20 give 120.
  return static_cast<std::uintmax_t>(st.st_size) + done;
}

std::expected<RegularFile, int> open_file_in_dir(int dir, const std::string& name) {
  RegularFile file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // Non-blocking mode was needed only for the open; later reads get the ordinary mode back.
  if (const int flags = ::fcntl(file.get(), F_GETFL); flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

int copy_contents(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    std::size_t done = 0;
    // A read may fill only part of the buffer, so just `got` bytes go out; on failure `to` keeps
    // what was already written.
    if (const int err = write_fully(to, std::string_view(buffer, static_cast<std::size_t>(got)), done)) return err;
  }
}

std::expected<std::vector<std::string>, int> names_in_dir(int dir) {
  // The folder may be held as a path-only descriptor, which cannot be listed.
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::unexpected(errno);
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    const int err = errno;
    ::close(listing);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved first, since closedir may change errno; closedir also closes `listing`, which the stream
  // owns by now.
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(err);
  return names;
}

}  // namespace vault
