/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call or piece by piece, converts bytes
 * to and from hex text, and draws random bytes. The text overloads view their characters as bytes
 * and hand them to the byte overloads, so both hash alike. A stream keeps one EVP context from
 * construction to destruction, and finish() readies it for the next digest.
 */
#include "util/hash.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace util {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

struct Sha256Stream::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256Stream::Sha256Stream() : state_(new State) {
  state_->context = EVP_MD_CTX_new();
  // Only allocation can fail here; without a context nothing can be hashed.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha256Stream::update(std::span<const std::uint8_t> data) {
  // An empty span may carry a null pointer, so it is kept from OpenSSL; it would add nothing to
  // the digest anyway.
  if (!data.empty()) EVP_DigestUpdate(state_->context, data.data(), data.size());
}

void Sha256Stream::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &len);
  // A finalised context takes no more data until it is initialised again; this is what lets
  // update() follow finish().
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

namespace {

// Appends each byte as two lower-case hex digits, high nibble first.
void hex_encode(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  hex_encode(bytes, out);
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::vector<std::uint8_t>> from_lower_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    // Upper-case digits give -1 too, so a byte sequence has just one accepted spelling, the one
    // to_hex writes. Empty text passes and gives an empty vector, not nullopt.
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" gives hi = 10 and lo = 7, so the byte is 10 * 16 + 7 = 167.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    std::fputs("[Velmorant] secure random source failed\n", stderr);
    std::abort();
  }
  return bytes;
}

}  // namespace util
