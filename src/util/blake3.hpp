#pragma once
// BLAKE3, the content hash of device sync: a file's content_hash in the sync
// manifest and the name of its blob in the blob store.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hashing; not thread-safe (one hasher per stream).
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; more may be fed afterwards.
  Blake3Digest finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Streams the file through the hash in fixed-size pieces (never whole in
// memory), its first `at_most` bytes when given. Errors are the operating
// system's texts.
[[nodiscard]] std::expected<Blake3Digest, std::string> blake3_file(const std::filesystem::path& path,
                                                                   std::optional<std::uint64_t> at_most = std::nullopt);

// For tests: not for other modules.
Blake3Digest blake3(std::string_view data);

}  // namespace util
