#pragma once
// The device identity: an Ed25519 secret key (the 32-byte seed) created on
// first use and never replaced. Its public key is the node id; the node id's
// 64 lower-case hex digits are the device id other devices store.
//
// The key lives in the file named by VELMORANT_DEVICE_KEY_FILE, else in the
// credential store (entry "device-sync-identity"). There is no cache: each
// call reads the place again. Creation is serialised in the process and
// exclusive on disk, so concurrent first calls end with one key.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace device_sync {

using DeviceKey = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 32>;

// Blocks the caller for the file or credential-store access.
[[nodiscard]] std::expected<DeviceKey, std::string> load_or_create_device_key();

NodeId node_id_of(const DeviceKey& key);
// 64 lower-case hex digits.
std::string node_id_text(const NodeId& id);

// For tests: not for other modules.
// Reads the stored text form: 64 lower-case hex digits, white space around
// them allowed.
[[nodiscard]] std::expected<DeviceKey, std::string> parse_device_key_hex(std::string_view text);

}  // namespace device_sync
