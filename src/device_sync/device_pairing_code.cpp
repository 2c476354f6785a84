/*
 * Turns node ids, socket addresses, pairing codes and pairing hellos into text and back, and keeps
 * the one-time secret that admits an unpaired device. A pairing code is taken apart word by word
 * and fails at the first bad word, while a hello and a stored address list skip the addresses that
 * do not parse. The process shares one PairingWindow: open draws the secret, and admit compares
 * and spends it under the same mutex, so two callers cannot both use it.
 */
#include "device_sync/device_pairing_code.hpp"

#include <sodium.h>

#include <charconv>

#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"

namespace device_sync {

namespace {

// The position of a character is its 5-bit value: 'a' is 0, 'z' is 25, '2' is 26 and '7' is 31.
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

// At most 12 low bits of the buffer are still needed (4 left over plus 8 new), so older bits may
// shift out at the top. 16 bytes are 128 bits: 25 whole characters and 3 bits over, which make the
// 26th.
std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const auto b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The bits left over are filled up with zeros on the right: 101 becomes 10100, which is 20, the
  // letter 'u'.
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

// Unpadded RFC 4648 base32, letters in either case.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    const auto value = kBase32.find(c);
    if (value == std::string_view::npos) return std::unexpected("invalid base32 character at index " + std::to_string(i));
    buffer = (buffer << 5) | static_cast<unsigned>(value);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Bits that fill no byte are dropped: 52 characters carry 260 bits, which give 32 bytes and
  // leave 4.
  return out;
}

}  // namespace

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string socket_address_text(const SocketAddress& address) {
  const auto ip = address.address();
  const std::string port = std::to_string(address.port());
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + port : ip.to_string() + ":" + port;
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // In "[::1]:5" the match is at index 4, so the host is the 3 characters from index 1 and the
    // port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // IPv6 without brackets is refused, since "::1:5" does not show where the address ends.
    if (host.find(':') != std::string_view::npos) return std::unexpected("invalid socket address syntax");
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: from_chars stops at the 'x' of "80x", and the end check refuses
  // it. 70000 fits the unsigned value and fails only on the range; port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected("invalid port");
  }
  boost::system::error_code error;
  const auto address = text.starts_with('[')
                           ? boost::asio::ip::address(boost::asio::ip::make_address_v6(std::string(host), error))
                           : boost::asio::ip::address(boost::asio::ip::make_address_v4(std::string(host), error));
  if (error) return std::unexpected("invalid IP address");
  return SocketAddress(address, static_cast<unsigned short>(value));
}

// The length decides the form. The two cannot be confused, because 32 bytes take 64 hex digits but
// only 52 base32 characters.
std::expected<NodeId, std::string> parse_node_id(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (text.size() == 64) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return std::unexpected("invalid hex character at index " + std::to_string(i));
      }
    }
    // The dereference relies on the loop above: by now the text is 64 lower-case hex digits.
    bytes = *util::from_lower_hex(text);
  } else {
    auto decoded = base32_decode(text);
    if (!decoded) return std::unexpected(decoded.error());
    bytes = std::move(*decoded);
  }
  // Must come before the point check, which reads 32 bytes from the pointer whatever the vector
  // holds.
  if (bytes.size() != 32) return std::unexpected("expected 32 bytes, got " + std::to_string(bytes.size()));
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return std::unexpected("not a valid Ed25519 public key");
  NodeId id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

namespace pairing {

namespace {

// 128 random bits in base32.
constexpr std::size_t kSecretLength = 26;

}  // namespace

// Upper case is refused here, unlike in base32_decode: admit compares the secret byte by byte, so
// 'A' cannot stand for 'a'.
std::expected<std::string, std::string> validate_secret(std::string_view text) {
  if (text.size() != kSecretLength) {
    return std::unexpected("expected " + std::to_string(kSecretLength) + " characters, got " +
                           std::to_string(util::char_count(text)));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kBase32.find(text[i]) == std::string_view::npos) {
      return std::unexpected("invalid character at index " + std::to_string(i));
    }
  }
  return std::string(text);
}

std::string format_pairing_code(const NodeId& node_id, std::string_view secret,
                                const std::vector<SocketAddress>& addresses) {
  std::string code = node_id_text(node_id) + " " + std::string(secret) + " ";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) code += ' ';
    code += socket_address_text(addresses[i]);
  }
  return code;
}

// The order is fixed: id, secret, addresses. A code without addresses parses and leaves the set
// empty; an address named twice is kept once.
std::expected<ParsedPairingCode, std::string> parse_pairing_code(std::string_view text) {
  const auto tokens = util::split_white_space(text);
  if (tokens.empty()) return std::unexpected(std::string("pairing code missing device id"));
  ParsedPairingCode parsed;
  auto id = parse_node_id(tokens[0]);
  if (!id) return std::unexpected("invalid device id in pairing code: " + id.error());
  parsed.address.node_id = *id;
  if (tokens.size() < 2) return std::unexpected(std::string("pairing code missing pairing secret"));
  auto secret = validate_secret(tokens[1]);
  if (!secret) return std::unexpected("invalid pairing secret in pairing code: " + secret.error());
  parsed.secret = std::move(*secret);
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    auto address = parse_socket_address(tokens[i]);
    if (!address) return std::unexpected("invalid address in pairing code: " + address.error());
    parsed.address.direct_addresses.insert(*address);
  }
  return parsed;
}

// Without addresses the hello is the bare secret with no blank after it, which parse_pairing_hello
// accepts.
std::string format_pairing_hello(std::string_view secret, const std::vector<SocketAddress>& addresses) {
  std::string hello(secret);
  for (const auto& address : addresses) hello += ' ' + socket_address_text(address);
  return hello;
}

std::optional<PairingHello> parse_pairing_hello(std::string_view text) {
  if (text.size() < kSecretLength) return std::nullopt;
  const std::string_view rest = text.substr(kSecretLength);
  // Without this, a longer first word would pass with its first 26 bytes taken as the secret.
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  PairingHello hello{std::string(text.substr(0, kSecretLength)), {}};
  for (const auto& token : util::split_white_space(rest)) {
    if (auto address = parse_socket_address(token)) hello.addresses.push_back(*address);
  }
  return hello;
}

// 16 bytes encode to exactly the kSecretLength characters admit demands. Reopening replaces the
// secret, so the one handed out before stops working.
std::string PairingWindow::open(Clock::time_point now) {
  std::string secret = base32_encode(util::random_bytes(16));
  util::MutexLock lock(mutex_);
  opened_ = now;
  secret_ = secret;
  return secret;
}

// Looks at the time alone: a window whose secret is spent still counts as open until 300 s have
// passed. At 299.9 s it is open, at 300 s closed.
bool PairingWindow::open_locked(Clock::time_point now) const {
  if (!opened_) return false;
  // A clock reading earlier than the opening counts as no time passed.
  const auto elapsed = now < *opened_ ? Clock::duration::zero() : now - *opened_;
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kLength;
}

bool PairingWindow::is_open(Clock::time_point now) const {
  util::MutexLock lock(mutex_);
  return open_locked(now);
}

bool PairingWindow::admit(std::string_view secret, Clock::time_point now) {
  util::MutexLock lock(mutex_);
  // Both lengths are checked before the comparison, which reads 26 bytes from each side. A spent
  // secret is empty and ends here.
  if (!open_locked(now) || secret_.size() != kSecretLength || secret.size() != kSecretLength) return false;
  if (sodium_memcmp(secret_.data(), secret.data(), kSecretLength) != 0) return false;
  secret_.clear();
  return true;
}

PairingWindow& pairing_window() {
  static PairingWindow window;
  return window;
}

}  // namespace pairing

std::expected<NodeAddr, std::string> node_addr_from_record(const NodeId& node_id,
                                                           const std::optional<std::string>& /*relay_url*/,
                                                           const std::optional<std::string>& direct_addresses) {
  // Relay URLs are never written or dialled: only direct addresses count.
  NodeAddr address{node_id, {}};
  if (direct_addresses) {
    // With exceptions off, broken JSON gives a value that is not an array. It ends in the same
    // error as a missing text or an empty list.
    const auto list = util::Json::parse(*direct_addresses, nullptr, /*allow_exceptions=*/false);
    if (list.is_array()) {
      for (const auto& element : list) {
        if (!element.is_string()) continue;
        if (auto parsed = parse_socket_address(element.get<std::string>())) address.direct_addresses.insert(*parsed);
      }
    }
  }
  if (address.direct_addresses.empty()) {
    return std::unexpected(std::string(
        "no address on record for this device yet -- it needs to successfully reconnect at least once (e.g. "
        "re-pairing) before it can be reached for sync"));
  }
  return address;
}

// node_addr_from_record reads this list back into a set, so the order given here does not survive
// the round trip.
db::StoredPeerAddresses encode_peer_addresses(const std::vector<SocketAddress>& addresses) {
  if (addresses.empty()) return {};
  util::Json list = util::Json::array();
  for (const auto& a : addresses) list.push_back(socket_address_text(a));
  return {std::nullopt, util::dump_json(list)};
}

}  // namespace device_sync
