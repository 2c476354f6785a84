#pragma once
// Pairing codes, the pairing window and the stored forms of peer addresses.
//
// A pairing code is "<device id> <secret> <address> ...": the node id in 64
// lower-case hex digits, a one-time secret of 128 random bits in 26
// lower-case base32 characters, then the direct socket addresses. There are
// no relays, so the relay_url column is never written.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/sync_store/paired_devices.hpp"
#include "device_sync/device_key.hpp"
#include "util/mutex.hpp"

namespace device_sync {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// What the endpoint dials. The address set orders IPv4 before IPv6, then by
// address, then by port.
struct NodeAddr {
  NodeId node_id{};
  std::set<SocketAddress> direct_addresses;
};

// "1.2.3.4:5" or "[::1]:5".
std::string socket_address_text(const SocketAddress& address);

// 64 lower-case hex digits, or unpadded base32 in either case; the key must be
// a valid Ed25519 public key.
[[nodiscard]] std::expected<NodeId, std::string> parse_node_id(std::string_view text);

namespace pairing {

std::string format_pairing_code(const NodeId& node_id, std::string_view secret,
                                const std::vector<SocketAddress>& addresses);

struct ParsedPairingCode {
  NodeAddr address;
  std::string secret;
};
[[nodiscard]] std::expected<ParsedPairingCode, std::string> parse_pairing_code(std::string_view text);

// What a pairing dialler sends: the code's secret, then for each of its own
// listening addresses a blank and the address text, so the server can dial
// it back later. A hello longer than kMaxHelloLength is refused unread.
inline constexpr std::size_t kMaxHelloLength = 4096;
std::string format_pairing_hello(std::string_view secret, const std::vector<SocketAddress>& addresses);
struct PairingHello {
  std::string secret;
  std::vector<SocketAddress> addresses;  // those that parse, in the order sent
};
// Nothing when the text is shorter than a secret or the secret is not
// followed by a blank; address texts that do not parse are left out.
std::optional<PairingHello> parse_pairing_hello(std::string_view text);

// The window in which a device that is not paired yet may pair, and the
// one-time secret that admits it. Each opening draws a new secret and runs for
// 300 s on the monotonic clock; a secret admits one device only.
class PairingWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLength{300};

  // Opens (or reopens) the window at `now`; returns its secret.
  std::string open(Clock::time_point now = Clock::now());
  bool is_open(Clock::time_point now = Clock::now()) const;
  // True once for the window's own secret while it is open (constant-time
  // comparison); the secret is spent then.
  bool admit(std::string_view secret, Clock::time_point now = Clock::now());

 private:
  bool open_locked(Clock::time_point now) const REQUIRES(mutex_);
  mutable util::Mutex mutex_;
  std::optional<Clock::time_point> opened_ GUARDED_BY(mutex_);
  std::string secret_ GUARDED_BY(mutex_);  // empty once spent
};

// The process's window (the pairing server and the pairing command share it).
PairingWindow& pairing_window();

}  // namespace pairing

// The address to dial from a paired device's stored texts. Unreadable
// elements of the address list are skipped; none left is an error.
[[nodiscard]] std::expected<NodeAddr, std::string> node_addr_from_record(
    const NodeId& node_id, const std::optional<std::string>& relay_url,
    const std::optional<std::string>& direct_addresses);

// The stored forms: a compact JSON array of the address texts in the given
// order, NULL (nothing) for no address; the relay column stays NULL.
db::StoredPeerAddresses encode_peer_addresses(const std::vector<SocketAddress>& addresses);

// For tests: not for other modules.
[[nodiscard]] std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

namespace pairing {
[[nodiscard]] std::expected<std::string, std::string> validate_secret(std::string_view text);
}  // namespace pairing

}  // namespace device_sync
