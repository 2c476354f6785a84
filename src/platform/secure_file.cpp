/*
 * Replaces and creates files so that a reader sees either the old content or the complete new one.
 * The three writers share one path: open a randomly named temp file beside the target, fill and
 * sync it through write_all, then move it into place and remove the temp name on failure. They
 * differ in the last step: rename overwrites, while link refuses an existing name. Folder creation
 * and whole-file reads complete the set.
 */
#include "platform/secure_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "util/hash.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"

namespace platform {

namespace {

// write() may accept only part of the data, so the loop goes on from the count so far: 10 bytes
// with 4 taken continue at offset 4. The fsync comes before the caller's rename or link, so the
// final name is not given to content that has not been flushed.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::errno_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(util::errno_text(errno));
  return {};
}

}  // namespace

// Works from the top down by recursion: for /a/b/c with only /a present, it makes /a/b and then
// /a/b/c, each with mode 0700. Folders that exist already keep their permissions. The recursion
// ends at an existing folder, at the root or at the empty parent of a relative path.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_private_dirs(dir.parent_path());
    if (!parent) return parent;
  }
  // Another process may create the folder between the check above and this call, so EEXIST counts
  // as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(util::errno_text(errno));
  return {};
}

std::expected<void, std::string> write_file_synced(const std::filesystem::path& path, std::string_view content,
                                                   FileMode mode) {
  // The temp file sits in the target's own folder because rename() cannot cross file systems. Six
  // random bytes give twelve hex digits, and O_EXCL below makes a name clash an error instead of a
  // shared file.
  const auto tmp = std::filesystem::path(path.string() + ".tmp-" + util::to_hex(util::random_bytes(6)));
  const mode_t perms = mode == FileMode::Private ? 0600 : 0644;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
  if (fd < 0) return std::unexpected(util::errno_text(errno));
  auto result = write_all(fd, content);
  ::close(fd);
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  // Rename replaces whatever has this name: a symbolic link is itself replaced, not followed, and
  // the result carries the temp file's mode, not that of the old file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(util::errno_text(err));
  }
  return {};
}

std::expected<void, std::string> replace_file_keeping_mode(const std::filesystem::path& path,
                                                           std::string_view content, FileMode new_file) {
  std::error_code ec;
  std::filesystem::path target = path;
  // Resolving the link first means its target gets the new content and the link stays; a rename
  // onto `path` would turn the link into a plain file.
  if (std::filesystem::is_symlink(path, ec)) {
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::optional<mode_t> keep;
  struct stat st {};
  // Stays empty when there is no file yet, and then the mode from `new_file` applies, narrowed by
  // the umask.
  if (::stat(target.c_str(), &st) == 0) keep = st.st_mode & 07777;
  const auto tmp = std::filesystem::path(target.string() + ".tmp-" + util::to_hex(util::random_bytes(6)));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        new_file == FileMode::Private ? 0600 : 0644);
  if (fd < 0) return std::unexpected(util::errno_text(errno));
  std::expected<void, std::string> result;
  // fchmod is not subject to the umask, so the old mode is restored exactly. It runs while the
  // temp file is still empty, so the content is never on disk under wider permissions than the old
  // file had.
  if (keep && ::fchmod(fd, *keep) != 0) result = std::unexpected(util::errno_text(errno));
  if (result) result = write_all(fd, content);
  ::close(fd);
  // The error text is taken before the cleanup below can change errno.
  if (result && ::rename(tmp.c_str(), target.c_str()) != 0) result = std::unexpected(util::errno_text(errno));
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// True means this call created the file, false that the name was already taken; an existing file
// is never changed.
std::expected<bool, std::string> create_private_file_exclusive(const std::filesystem::path& path,
                                                                std::string_view content) {
  // Written under a temp name first and linked into place, so no reader ever
  // sees the new file half written; link() fails with EEXIST when another
  // writer got there first.
  const auto tmp = std::filesystem::path(path.string() + ".tmp-" + util::to_hex(util::random_bytes(6)));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(util::errno_text(errno));
  auto result = write_all(fd, content);
  ::close(fd);
  if (!result) {
    ::unlink(tmp.c_str());
    return std::unexpected(result.error());
  }
  // link() gives the finished file a second name, so removing the temp name afterwards leaves
  // `path` intact. A rename here would silently overwrite the other writer's file.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return std::unexpected(util::errno_text(err));
  }
  return true;
}

// Reads until end of file instead of asking for the size first, so a file that grows meanwhile, or
// one that reports no size, is still read. An empty file gives an empty string, not an error.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::system_category()));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path) {
  auto data = read_file(path);
  // Read errors pass through unchanged, so a caller can tell a missing file from one whose bytes
  // are not valid UTF-8.
  if (data && !util::is_valid_utf8(*data)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return data;
}

}  // namespace platform
