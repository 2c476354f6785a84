/*
 * Wraps the BLAKE3 library's hasher in a movable class and hashes whole strings or files through
 * it.
 */
#include "util/blake3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3.h>

#include <algorithm>
#include <memory>

#include "util/system_error.hpp"

namespace util {

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
// Defined here because unique_ptr needs the complete State to delete it. A moved-from hasher has
// no state and may only be destroyed or assigned to.
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes) { blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size()); }

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::string_view data) {
  Blake3Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

std::expected<Blake3Digest, std::string> blake3_file(const std::filesystem::path& path,
                                                    std::optional<std::uint64_t> at_most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  Blake3Hasher hasher;
  // Sized to the file (most are small): a fresh 1 MiB buffer per file costs
  // more to map and clear than a small file costs to hash.
  struct stat st {};
  // A 100-byte file gets 4096 bytes, a 5 MiB file 1 MiB. The lower bound matters for a reported
  // size of 0: an empty buffer would make read return 0 and end the loop with nothing hashed.
  const std::size_t piece =
      ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(std::clamp<off_t>(st.st_size, 4096, 1 << 20)) : 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece);
  // A limit of 0 skips the loop and gives the digest of empty input.
  std::uint64_t left = at_most.value_or(UINT64_MAX);
  while (left > 0) {
    const ssize_t n = ::read(fd, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(piece, left)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may change errno.
      const std::string error = errno_text();
      ::close(fd);
      return std::unexpected(error);
    }
    // End of file: a file shorter than at_most is hashed as far as it goes, without an error.
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
    hasher.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finalize();
}

}  // namespace util
