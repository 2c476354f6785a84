/*
 * Loads this device's secret key, or creates it on first use, and derives the public node id from
 * it. The key comes from the file named by an environment variable or else from the credential
 * store, and both routes store it as hex text and read it back through parse_device_key_hex(). A
 * key that exists but cannot be read or parsed is an error and is not replaced, since a new key
 * would mean a new node id.
 */
#include "device_sync/device_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/credential_store.hpp"
#include "platform/secure_file.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"

namespace device_sync {

namespace {

// The credential-store entry that holds the key when no key file is named.
constexpr std::string_view kDeviceKeyEntry = "device-sync-identity";

// Two tasks of this process that both find no key must not both create one.
util::Mutex& creation_mutex() {
  static util::Mutex m;
  return m;
}

DeviceKey new_key() {
  const auto bytes = util::random_bytes(32);
  DeviceKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Must stay lower-case, as parse_device_key_hex() refuses upper-case digits.
std::string key_text(const DeviceKey& key) { return util::to_hex(key); }

// The key of an existing file; nothing when the file does not exist.
[[nodiscard]] std::expected<std::optional<DeviceKey>, std::string> read_key_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    // Only a missing file counts as having no key; a permission or disk error must not lead the
    // caller to create one.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<DeviceKey>{};
    return std::unexpected("device key file read failed: " + text.error().message());
  }
  // Checked before parsing, which walks the text by code points.
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected("device key file read failed: stream did not contain valid UTF-8");
  }
  return std::optional(VTRY(parse_device_key_hex(*text)));
}

[[nodiscard]] std::expected<DeviceKey, std::string> load_or_create_in_file(const std::filesystem::path& path) {
  if (auto existing = VTRY(read_key_file(path))) return *existing;
  const DeviceKey key = new_key();
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::create_private_dirs(parent); !made) {
      return std::unexpected("failed to create device key file's directory: " + made.error());
    }
  }
  // Written whole under a temp name and linked into place: a crash never
  // leaves a short key file, and a second creator finds the first one's key.
  auto created = platform::create_private_file_exclusive(path, key_text(key));
  if (!created) return std::unexpected("failed to write new device key file: " + created.error());
  // False means that the file appeared after the first look, for instance from another process,
  // which creation_mutex() does not hold back. That key is then read and used, and the one made
  // here is dropped.
  if (*created) return key;
  if (auto winner = VTRY(read_key_file(path))) return *winner;
  return std::unexpected(std::string("device key file read failed: the file vanished while it was created"));
}

[[nodiscard]] std::expected<DeviceKey, std::string> load_or_create_in_store() {
  auto store = platform::credential_store();
  if (!store) return std::unexpected("keyring entry init failed: no credential store");
  auto secret = store->get(kDeviceKeyEntry);
  if (!secret) return std::unexpected("keyring read failed: " + secret.error());
  // The outer value is the outcome of the lookup, the inner one the secret, empty when there is no
  // entry yet.
  if (*secret) return parse_device_key_hex(**secret);
  // create() answers the secret stored afterwards: a racing creator's key wins.
  auto stored = store->create(kDeviceKeyEntry, key_text(new_key()));
  if (!stored) return std::unexpected("failed to store new device identity key: " + stored.error());
  return parse_device_key_hex(*stored);
}

}  // namespace

std::expected<DeviceKey, std::string> load_or_create_device_key() {
  // Held across the whole look-then-create sequence, so a second thread finds the key that the
  // first one stored.
  util::MutexLock lock(creation_mutex());
  const char* file = std::getenv("VELMORANT_DEVICE_KEY_FILE");
  // A value that is not valid UTF-8 is treated as if the variable were not set.
  if (file && util::is_valid_utf8(file)) return load_or_create_in_file(file);
  return load_or_create_in_store();
}

// The order of the checks decides the message, and positions count characters, not bytes. "abc" is
// an invalid length at 2, "0g" an invalid symbol at 1, and 62 good digits pass both checks but
// have the wrong length. Surrounding whitespace is trimmed first.
std::expected<DeviceKey, std::string> parse_device_key_hex(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  const std::size_t chars = util::char_count(trimmed);
  const auto corrupt = [](const char* kind, std::size_t at) {
    return std::unexpected("device key is corrupt (not valid hex): " + std::string(kind) + " at " +
                           std::to_string(at));
  };
  if (chars % 2 == 1) return corrupt("invalid length", chars - 1);
  std::size_t pos = 0;
  for (std::size_t index = 0; pos < trimmed.size(); ++index) {
    const char32_t cp = util::next_code_point(trimmed, pos);
    if (!((cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'f'))) return corrupt("invalid symbol", index);
  }
  const auto bytes = util::from_lower_hex(trimmed);
  if (!bytes || bytes->size() != 32) return std::unexpected("device key file has the wrong length");
  DeviceKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The key is the Ed25519 seed, so the same key gives the same id each time.
NodeId node_id_of(const DeviceKey& key) {
  NodeId pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.data());
  // The expanded secret key is not needed further. sodium_memzero is used because a plain memset
  // on a dying buffer may be optimized away.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

std::string node_id_text(const NodeId& id) { return util::to_hex(id); }

}  // namespace device_sync
