/*
 * Opens and reads files through a descriptor that a RegularFile owns, so each early return closes
 * it. The reader takes the checked descriptor from the opener and collects chunks until end of
 * file. A failed system call is reported with its errno and text.
 */
#include "vault/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/system_error.hpp"

namespace vault {

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // release() leaves the source at -1, so its destructor closes nothing.
    fd_ = other.release();
  }
  return *this;
}

namespace {

OpenFileError system_error(int number) {
  return {number, util::errno_text(number)};
}

}  // namespace

bool OpenFileError::out_of_descriptors() const { return number == EMFILE || number == ENFILE; }

std::expected<RegularFile, OpenFileError> open_regular_file(const std::string& path) {
  RegularFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::unexpected(system_error(errno));
  struct stat st{};
  // The type is asked of the open descriptor, not the path, so a file swapped in after the open
  // can't be mistaken for it.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFileError{0, "not a regular file"});
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

std::expected<std::string, OpenFileError> read_regular_file(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer, sizeof buffer);
    // A signal that arrives before any data only means reading again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_error(errno));
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace vault
