#pragma once
// SHA-256, hex text and secure random bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest sha256(std::span<const std::uint8_t> data);

// SHA-256 over data that arrives in pieces (a file read in blocks, a
// download as it comes). Not thread-safe; one digest per object.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything given so far; the stream starts over after it.
  Sha256Digest finish();

 private:
  struct State;
  State* state_;
};

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view data);

bool is_hex_digit(char c);
// Bytes of strict lower-case hex (two digits per byte); nothing for any
// other text.
std::optional<std::vector<std::uint8_t>> from_lower_hex(std::string_view text);

// Bytes from the system's cryptographically secure source. Aborts if the source
// fails: nothing the system makes with these may fall back to weak randomness.
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace util
