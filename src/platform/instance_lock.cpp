#include "platform/instance_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/known_folders.hpp"
#include "platform/secure_file.hpp"
#include "util/system_error.hpp"

namespace platform {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path instance_lock_dir(const std::filesystem::path& fallback_dir) {
  if (auto dir = runtime_dir()) return *dir;
  return fallback_dir;
}

std::expected<InstanceLockResult, std::string> acquire_instance_lock(const std::filesystem::path& dir,
                                                                     std::string_view name,
                                                                     CreateLockDir create_dir) {
  const auto path = (dir.empty() ? std::filesystem::path(".") : dir) / (std::string(name) + ".lock");
  // O_CLOEXEC: children started later (xdg-open, helpers) must not inherit the
  // lock and keep it alive after this process ends.
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT && create_dir == CreateLockDir::Yes) {
    if (auto made = create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
    fd = ::open(path.c_str(), flags, 0600);
  }
  if (fd < 0) return std::unexpected(util::errno_text(errno) + ": " + path.string());
  // A lock file in a shared folder must be our own: another user's file would
  // let that user block (or fake) our instance.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("lock file is not owned by this user: " + path.string());
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return AlreadyRunning{};
    return std::unexpected(util::errno_text(err) + ": " + path.string());
  }
  return InstanceLock(fd);
}

}  // namespace platform
