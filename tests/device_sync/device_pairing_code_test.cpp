/*
 * Checks the text and timing rules by which two devices pair. A pairing code is a device id, a
 * secret and any number of addresses separated by white space; the tests format codes, parse them
 * back and match the error for each faulty part. The pairing window is driven with explicit time
 * points, so expiry is tested without waiting. The last test covers the JSON text in which a
 * peer's addresses are stored and how it turns back into a usable address.
 */
#include "device_sync/device_pairing_code.hpp"

#include <gtest/gtest.h>

#include <map>

#include "util/hash.hpp"

namespace {

using namespace device_sync;
using namespace std::chrono_literals;

// RFC 8032 test 1 public key.
const std::string kId = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Well formed, with 26 lower-case letters, but not issued by any window here, so it also serves as
// the wrong secret in the window test.
const std::string kSecret = "abcdefghijklmnopqrstuvwxyz";

std::string error_of(std::string_view code) {
  auto r = pairing::parse_pairing_code(code);
  return r ? "" : r.error();
}

TEST(DevicePairingCode, FormatParsesBackWithAnyWhiteSpaceAndOrderedUniqueAddresses) {
  const NodeId id = *parse_node_id(kId);
  const std::vector<SocketAddress> addresses = {*parse_socket_address("[::1]:7000"),
                                                *parse_socket_address("192.168.1.5:7000"),
                                                *parse_socket_address("10.0.0.1:9")};
  const std::string code = pairing::format_pairing_code(id, kSecret, addresses);
  EXPECT_EQ(code, kId + " " + kSecret + " [::1]:7000 192.168.1.5:7000 10.0.0.1:9");
  for (const std::string& text : {code, "\n " + kId + "\t\t" + kSecret + "  [::1]:7000\n192.168.1.5:7000 10.0.0.1:9 "
                                            "10.0.0.1:9\r\n"}) {
    auto parsed = pairing::parse_pairing_code(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->address.node_id, id);
    EXPECT_EQ(parsed->secret, kSecret);
    std::vector<std::string> seen;
    for (const auto& a : parsed->address.direct_addresses) seen.push_back(socket_address_text(a));
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1:9", "192.168.1.5:7000", "[::1]:7000"}));
  }
  // Addresses are optional; an id and a secret alone make a complete code.
  auto bare = pairing::parse_pairing_code(pairing::format_pairing_code(id, kSecret, {}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->address.direct_addresses.empty());
}

TEST(DevicePairingCode, FaultsNameTheirPart) {
  std::string upper = kId;
  upper[0] = 'D';
  // Each message names the part at fault. "abc" read as base32 carries 15 bits, enough for one
  // whole byte, hence "got 1". One bad address fails the whole code even after a good one; port
  // 70000 is above 65535, and an IPv6 address needs brackets to set its port apart.
  const std::map<std::string, std::string> cases = {
      {"", "pairing code missing device id"},
      {"  \n", "pairing code missing device id"},
      {kId, "pairing code missing pairing secret"},
      {upper + " " + kSecret, "invalid device id in pairing code: invalid hex character at index 0"},
      {std::string(64, '0') + " " + kSecret, "invalid device id in pairing code: not a valid Ed25519 public key"},
      {"abc " + kSecret, "invalid device id in pairing code: expected 32 bytes, got 1"},
      {kId + " " + kSecret.substr(1), "invalid pairing secret in pairing code: expected 26 characters, got 25"},
      {kId + " " + "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "invalid pairing secret in pairing code: invalid character at index 0"},
      {kId + " " + kSecret + " 10.0.0.1:9 10.0.0.1", "invalid address in pairing code: invalid socket address syntax"},
      {kId + " " + kSecret + " 10.0.0.1:70000", "invalid address in pairing code: invalid port"},
      {kId + " " + kSecret + " 10.0.0.256:7", "invalid address in pairing code: invalid IP address"},
      {kId + " " + kSecret + " ::1:7", "invalid address in pairing code: invalid socket address syntax"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(error_of(code), expected) << code;
}

TEST(DevicePairingCode, NodeIdAlsoReadsBase32InEitherCase) {
  const NodeId id = *parse_node_id(kId);
  // 32 bytes in unpadded base32 are 52 characters.
  const std::string base32 = "25NJQAMCWEFLPVKL73j4szahhihoc4xt3ktcgjnpaingr5yhkena";
  auto parsed = parse_node_id(base32);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, id);
}

TEST(PairingWindow, OpensForThreeHundredWholeSecondsAndItsSecretAdmitsOnce) {
  pairing::PairingWindow window;
  // Starting well above zero leaves room for the reading before the opening time below.
  const auto t = pairing::PairingWindow::Clock::time_point(1000s);
  EXPECT_FALSE(window.is_open(t));
  EXPECT_FALSE(window.admit(kSecret, t));
  const std::string secret = window.open(t);
  EXPECT_TRUE(pairing::validate_secret(secret).has_value()) << secret;
  // Elapsed time is cut to whole seconds: 299.9 s counts as 299 and is still open, 300 s is
  // closed.
  EXPECT_TRUE(window.is_open(t + 299900ms));
  EXPECT_FALSE(window.is_open(t + 300s));
  EXPECT_TRUE(window.is_open(t - 5s));  // a clock reading earlier counts as no time passed

  // Neither a wrong secret nor a late attempt uses up the window, so the right secret at 299 s is
  // still admitted afterwards.
  EXPECT_FALSE(window.admit(kSecret, t + 1s));
  EXPECT_FALSE(window.admit(secret, t + 300s));
  EXPECT_TRUE(window.admit(secret, t + 299s));
  EXPECT_FALSE(window.admit(secret, t + 299s));  // spent

  // Opening again starts a new 300 seconds from t + 200 s, so the window closes at t + 500 s, and
  // it comes with a new secret.
  const std::string next = window.open(t + 200s);
  EXPECT_NE(next, secret);
  EXPECT_TRUE(window.is_open(t + 499s));
  EXPECT_FALSE(window.is_open(t + 500s));
  // The earlier secret stays refused in the new window, and trying it does not spend the new one.
  EXPECT_FALSE(window.admit(secret, t + 201s));
  EXPECT_TRUE(window.admit(next, t + 201s));
}

TEST(PeerAddresses, StoredFormsRoundTripAndUnreadableElementsAreSkipped) {
  const NodeId id = *parse_node_id(kId);
  const auto stored = encode_peer_addresses({*parse_socket_address("[fe80::1]:5"), *parse_socket_address("1.2.3.4:5")});
  EXPECT_EQ(stored.relay_url, std::nullopt);
  EXPECT_EQ(stored.direct_addresses, R"(["[fe80::1]:5","1.2.3.4:5"])");
  // No addresses are stored as an absent value, not as an empty JSON array.
  EXPECT_EQ(encode_peer_addresses({}).direct_addresses, std::nullopt);
  auto back = node_addr_from_record(id, std::nullopt, stored.direct_addresses);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->direct_addresses.size(), 2u);

  // A string that is no address and a number are passed over one by one; the remaining good
  // element is enough for a result.
  auto partly = node_addr_from_record(id, std::nullopt, R"(["nonsense", 5, "1.2.3.4:5"])");
  ASSERT_TRUE(partly.has_value());
  EXPECT_EQ(socket_address_text(*partly->direct_addresses.begin()), "1.2.3.4:5");

  const std::string none =
      "no address on record for this device yet -- it needs to successfully reconnect at least once (e.g. "
      "re-pairing) before it can be reached for sync";
  // All three give the same error: no text, an empty list, and a good array followed by stray
  // text. The last shows that skipping works on elements only; text that is not valid JSON as a
  // whole yields no address.
  for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("[]"),
                                                 std::optional<std::string>("[\"1.2.3.4:5\"] x")}) {
    auto r = node_addr_from_record(id, std::nullopt, text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), none);
  }
}

}  // namespace
