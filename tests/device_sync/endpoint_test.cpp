// Two nodes in one process, each with its own key and database, on loopback.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <thread>

#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/endpoint.hpp"
#include "support/stall_deadline.hpp"
#include "support/sync_node.hpp"
#include "device_sync/pairing_protocol.hpp"
#include "device_sync/protocols.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"

namespace {

using namespace device_sync;
using test_support::ScopedEnv;
using test_support::TempDir;

// An echo protocol behind the gate: answers the request's bytes reversed.
ProtocolHandler echo(std::atomic<int>& served) {
  return [&served](std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, std::string>> {
    ++served;
    auto request = co_await c->read_to_end(1024);
    if (!request) co_return std::unexpected(request.error().text);
    std::string answer(request->rbegin(), request->rend());
    (void)co_await c->write(answer);
    (void)co_await c->finish();
    (void)co_await c->stopped();
    co_return std::expected<void, std::string>{};
  };
}

// A protocol behind the gate that takes the connection and then neither
// reads nor answers: a peer that stalled after accepting.
inline constexpr std::string_view kStallProtocol = "velmorant-test/stall/1";
ProtocolHandler stall() {
  return [](std::shared_ptr<Connection>) -> asio::awaitable<std::expected<void, std::string>> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ignored;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return std::expected<void, std::string>{};
  };
}

struct Node {
  Node(const TempDir& dir, const std::string& name, ConnectionLimits limits = {})
      : db_path((dir / (name + ".db")).string()) {
    EXPECT_TRUE(db::init_database(db_path).has_value());
    std::map<std::string, ProtocolHandler> handlers;
    handlers[std::string(kPairingProtocol)] = pairing_protocol(db_path, window);
    handlers[std::string(kBlobsProtocol)] = paired_only(db_path, "blob-transfer", echo(served));
    handlers[std::string(kStallProtocol)] = paired_only(db_path, "stall", stall());
    auto bound = Endpoint::bind(key, 0, std::move(handlers), limits, [path = db_path](const NodeId& id) {
      return db::is_paired_device(path, node_id_text(id)).value_or(false);
    });
    EXPECT_TRUE(bound.has_value()) << bound.error();
    endpoint = *bound;
    errors.attach(*endpoint);
  }
  ~Node() { endpoint->shutdown(); }
  std::string id() const { return node_id_text(endpoint->node_id()); }
  NodeAddr addr() const { return test_support::loopback_addr(*endpoint); }
  std::string code() { return pairing::format_pairing_code(endpoint->node_id(), window.open(), {*addr().direct_addresses.begin()}); }
  std::optional<util::Json> row(const std::string& other) {
    const auto devices = db::list_paired_devices(db_path);
    for (const auto& d : *devices) {
      if (d["device_id"] == other) return std::optional<util::Json>(std::in_place, d);
    }
    return std::nullopt;
  }

  std::string db_path;
  DeviceKey key = test_support::random_device_key();
  pairing::PairingWindow window;
  std::atomic<int> served{0};
  std::shared_ptr<Endpoint> endpoint;
  test_support::HandlerErrors errors;
};

// Dials `protocol` at `to`, sends `request` and reads the answer to its end.
struct Exchange {
  std::string answer;
  std::string error;
  std::optional<std::pair<std::uint32_t, std::string>> close;
};
Exchange exchange(Node& from, const NodeAddr& to, std::string_view protocol, std::string request) {
  return from.endpoint->run<Exchange>([&]() -> asio::awaitable<Exchange> {
    Exchange out;
    auto c = co_await from.endpoint->connect(to, std::string(protocol));
    if (!c) {
      out.error = c.error();
      co_return out;
    }
    (void)co_await (*c)->write(request);
    (void)co_await (*c)->finish();
    auto answer = co_await (*c)->read_to_end(1024);
    if (answer) out.answer = *answer;
    else out.error = answer.error().text;
    out.close = (*c)->peer_close();
    co_await (*c)->close(0, "done");
    co_return out;
  });
}

class EndpointTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv db_key_{"VELMORANT_DB_KEY_FILE", (dir_ / "db.key").string()};
  ~EndpointTest() override { db::close_idle_connections(); }
};

TEST_F(EndpointTest, PairingRecordsBothSidesOnceAndRefusesWithoutTheWindowsSecret) {
  Node a(dir_, "a"), b(dir_, "b"), c(dir_, "c");
  const std::string code = a.code();
  auto paired = pair_with_code(*b.endpoint, b.db_path, code, "Desk");
  ASSERT_TRUE(paired.has_value()) << paired.error();
  EXPECT_EQ(util::dump_json(*paired), R"({"device_id":")" + a.id() + R"("})");
  ASSERT_TRUE(b.row(a.id()));
  EXPECT_EQ((*b.row(a.id()))["label"], "Desk");
  ASSERT_TRUE(a.row(b.id()));
  EXPECT_TRUE((*a.row(b.id()))["label"].is_null());
  EXPECT_EQ(db::paired_device_addresses(b.db_path, a.id())->value().direct_addresses,
            R"(["127.0.0.1:)" + std::to_string(a.endpoint->port()) + R"("])");
  // The server kept the dialler's listening addresses, so it can dial back:
  // the reverse direction passes the gate with the stored record alone.
  const auto back = db::paired_device_addresses(a.db_path, b.id())->value();
  std::vector<std::string> sent;
  for (const auto& address : b.endpoint->direct_addresses()) sent.push_back(socket_address_text(address));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(back.direct_addresses, util::dump_json(util::Json(sent)));
  auto dial_back = node_addr_from_record(b.endpoint->node_id(), back.relay_url, back.direct_addresses);
  ASSERT_TRUE(dial_back.has_value()) << dial_back.error();
  EXPECT_EQ(exchange(a, *dial_back, kBlobsProtocol, "abc").answer, "cba");

  // The secret is spent: a third device with the same code is refused, and
  // so is one with a made-up secret; neither is recorded on either side.
  const std::string refused = "pairing refused: not paired and no pairing window open";
  EXPECT_EQ(pair_with_code(*c.endpoint, c.db_path, code, std::nullopt).error(), refused);
  std::string forged = code;
  forged.replace(65, 26, std::string(26, 'a'));
  a.window.open();
  EXPECT_EQ(pair_with_code(*c.endpoint, c.db_path, forged, std::nullopt).error(), refused);
  EXPECT_FALSE(a.row(c.id()));
  EXPECT_FALSE(c.row(a.id()));
  const std::string rejected = "rejected connection from unpaired device " + c.id() + " \u2014 no pairing window open";
  EXPECT_EQ(a.errors.seen(2), (std::vector<std::string>{rejected, rejected}));

  // A revoked device needs a new code; with it, it is paired again.
  ASSERT_TRUE(db::unpair_device(a.db_path, b.id()));
  EXPECT_EQ(pair_with_code(*b.endpoint, b.db_path, code, std::nullopt).error(), refused);
  ASSERT_TRUE(pair_with_code(*b.endpoint, b.db_path, a.code(), std::nullopt).has_value());
  EXPECT_TRUE((*a.row(b.id()))["revoked_at"].is_null());
}

TEST_F(EndpointTest, GateRefusesUnpairedDevicesBeforeTheHandlerRuns) {
  Node a(dir_, "a"), b(dir_, "b");
  auto refused = exchange(b, a.addr(), kBlobsProtocol, "hello");
  ASSERT_TRUE(refused.close.has_value()) << refused.error;
  EXPECT_EQ(refused.close->first, 1u);
  EXPECT_EQ(refused.close->second, "not a paired device");
  EXPECT_EQ(a.served, 0);
  EXPECT_EQ(a.errors.seen(1), std::vector<std::string>{"rejected blob-transfer request from unpaired device " + b.id()});

  ASSERT_TRUE(db::upsert_paired_device(a.db_path, b.id(), std::nullopt, std::nullopt, std::nullopt));
  auto served = exchange(b, a.addr(), kBlobsProtocol, "hello");
  EXPECT_EQ(served.answer, "olleh") << served.error;
  ASSERT_TRUE(db::unpair_device(a.db_path, b.id()));
  EXPECT_EQ(exchange(b, a.addr(), kBlobsProtocol, "hello").close->first, 1u);
  EXPECT_EQ(a.served, 1);
}

TEST_F(EndpointTest, DiallerRequiresTheDialledIdAndARegisteredProtocol) {
  Node a(dir_, "a"), b(dir_, "b"), c(dir_, "c");
  NodeAddr impostor = a.addr();
  impostor.node_id = c.endpoint->node_id();
  EXPECT_EQ(exchange(b, impostor, kBlobsProtocol, "x").error,
            "the device at 127.0.0.1:" + std::to_string(a.endpoint->port()) + " is not the device that was dialled");
  const auto unknown = exchange(b, a.addr(), "velmorant-drive/unknown/1", "x");
  EXPECT_FALSE(unknown.error.empty());
  EXPECT_EQ(a.served, 0);
  // Closed endpoint: the dial fails instead of hanging.
  const NodeAddr gone = a.addr();
  a.endpoint->shutdown();
  EXPECT_FALSE(exchange(b, gone, kBlobsProtocol, "x").error.empty());
}

TEST(FrameHeader, LengthsThatBreakTheirTypesRuleAreRefusedBeforeAnyRead) {
  struct Case {
    std::uint8_t type;
    std::uint32_t length;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {0, 0, ""},
      {0, kMaxDataFrame, ""},
      {0, kMaxDataFrame + 1, "data frame over its cap"},
      {0, 0xffffffffu, "data frame over its cap"},
      {1, 0, ""},
      {1, 1, "malformed finish frame"},
      {2, 3, "malformed close frame"},
      {2, 4, ""},
      {2, kMaxCloseFrame + 1, "malformed close frame"},
      {3, 0, "unknown frame type"},
  };
  for (const auto& c : cases) {
    const std::array<std::uint8_t, 5> bytes = {c.type, std::uint8_t(c.length), std::uint8_t(c.length >> 8),
                                               std::uint8_t(c.length >> 16), std::uint8_t(c.length >> 24)};
    const auto header = decode_frame_header(bytes);
    EXPECT_EQ(header ? "" : header.error(), c.error) << int(c.type) << " " << c.length;
    if (header) { EXPECT_EQ(header->length, c.length); }
  }
}

TEST_F(EndpointTest, PairingHelloIsTheSecretThenBlankSeparatedAddresses) {
  Node a(dir_, "a"), b(dir_, "b");
  // Refused: the secret glued to more text, and a hello over its cap.
  for (const std::string& tail : {std::string("x"), " " + std::string(pairing::kMaxHelloLength, '1')}) {
    const std::string secret = a.window.open();
    auto refused = exchange(b, a.addr(), kPairingProtocol, secret + tail);
    ASSERT_TRUE(refused.close.has_value()) << refused.error;
    EXPECT_EQ(refused.close->second, "not paired and no pairing window open");
    EXPECT_FALSE(a.row(b.id()));
  }
  // Admitted: the addresses that parse are kept in the order sent, the rest skipped.
  const std::string secret = a.window.open();
  auto admitted = exchange(b, a.addr(), kPairingProtocol, secret + " [::1]:7 not-an-address  10.0.0.2:9");
  ASSERT_TRUE(admitted.close.has_value()) << admitted.error;
  EXPECT_EQ(admitted.close->second, "paired");
  EXPECT_EQ(db::paired_device_addresses(a.db_path, b.id())->value().direct_addresses,
            R"(["[::1]:7","10.0.0.2:9"])");
}

}  // namespace

namespace {

// Work cut off by a shutdown, and work handed over after it, both answer that
// the endpoint is closed instead of blocking their caller for ever.
TEST_F(EndpointTest, RunAnswersClosedWhenTheEndpointShutsDown) {
  Node a(dir_, "a");
  using Result = std::expected<void, std::string>;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.endpoint->shutdown();
  });
  const Result cut_off = a.endpoint->run<Result>([&]() -> asio::awaitable<Result> {
    asio::steady_timer forever(a.endpoint->io(), std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return Result{};
  });
  stopper.join();
  ASSERT_FALSE(cut_off.has_value());
  EXPECT_EQ(cut_off.error(), "the device-sync endpoint is closed");

  const Result after = a.endpoint->run<Result>([]() -> asio::awaitable<Result> { co_return Result{}; });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "the device-sync endpoint is closed");
}

}  // namespace

namespace {

// A plain TCP connection to the endpoint (no TLS), from IPv4 or IPv6
// loopback; -1 when that family is not there.
int raw_connection(std::uint16_t port, bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (ipv6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the endpoint hung up on `fd` (it sends nothing to a client that
// has not begun TLS, so readable means closed); waits up to 10 s for it.
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

NodeAddr at(const Node& node, const char* address) {
  return NodeAddr{node.endpoint->node_id(), {SocketAddress(asio::ip::make_address(address), node.endpoint->port())}};
}

// Each read and write of a connection has a deadline: a paired device that
// takes the connection and then does nothing, reading or writing, fails the
// exchange with the timeout instead of holding it.
TEST_F(EndpointTest, AStalledPeerFailsEachReadAndWriteAtTheDeadline) {
  ScopedEnv timeout("VELMORANT_SYNC_TIMEOUT_MS", "300");
  Node a(dir_, "a"), b(dir_, "b");
  ASSERT_TRUE(db::upsert_paired_device(a.db_path, b.id(), std::nullopt, std::nullopt, std::nullopt));
  struct Case {
    const char* what;
    std::size_t request;  // bytes written before the answer is read
  } cases[] = {{"waiting for an answer", 10}, {"writing to a peer that reads nothing", 64u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request(c.request, 'x');
    // The deadline is the stall's: a dial (the TLS handshake runs under the
    // same deadline) that a busy machine slowed past it runs again with twice
    // the deadline.
    std::chrono::milliseconds deadline{};
    std::string error;
    test_support::with_limit_from_the_stall(
        std::chrono::milliseconds(300),
        [&](std::chrono::milliseconds limit) {
          ScopedEnv longer("VELMORANT_SYNC_TIMEOUT_MS", std::to_string(limit.count()));
          deadline = limit;
          error = b.endpoint->run<std::string>([&]() -> asio::awaitable<std::string> {
            auto conn = co_await b.endpoint->connect(a.addr(), std::string(kStallProtocol));
            if (!conn) co_return "dial: " + conn.error();
            if (auto sent = co_await (*conn)->write(request); !sent) co_return sent.error().text;
            if (auto sent = co_await (*conn)->finish(); !sent) co_return sent.error().text;
            auto answer = co_await (*conn)->read_to_end(1024);
            co_return answer ? std::string("answered") : answer.error().text;
          });
          return 0;
        },
        [&](const test_support::TimedAttempt&) { return !error.starts_with("dial: "); });
    EXPECT_EQ(error, "timed out after " + std::to_string(deadline.count()) + " ms waiting for the device");
    EXPECT_TRUE(is_timeout(error));
  }
}

// Any TLS client reaches the pairing protocol; one that never sends its
// hello is cut off after the hello deadline.
TEST_F(EndpointTest, AnUnpairedDiallerWithoutAHelloIsCutOff) {
  ScopedEnv timeout("VELMORANT_SYNC_TIMEOUT_MS", "300");
  EXPECT_EQ(pairing_hello_timeout(), std::chrono::milliseconds(300));
  Node a(dir_, "a"), b(dir_, "b");
  std::thread idle([&] {
    b.endpoint->run<bool>([&]() -> asio::awaitable<bool> {
      auto conn = co_await b.endpoint->connect(a.addr(), std::string(kPairingProtocol));
      if (conn) (void)co_await (*conn)->stopped();
      co_return true;
    });
  });
  const auto errors = a.errors.seen(1);
  idle.join();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "rejected connection from unpaired device " + b.id() + " \u2014 no pairing window open");
  EXPECT_FALSE(a.row(b.id()));
}

// Connections beyond the limits are closed as soon as they are accepted,
// unless a handshake can give way: that of the address with the most
// handshakes under way, when it has more than the newcomer's address. A
// freed place is taken again.
TEST_F(EndpointTest, ConnectionsAreCappedPerRemoteAddressAndInAll) {
  Node a(dir_, "a", ConnectionLimits{2, 3}), b(dir_, "b");
  ASSERT_TRUE(db::upsert_paired_device(a.db_path, b.id(), std::nullopt, std::nullopt, std::nullopt));
  const std::uint16_t port = a.endpoint->port();
  const int probe = raw_connection(port, true);
  if (probe < 0) GTEST_SKIP() << "no IPv6 loopback here";
  // None of these begins TLS: each holds a place with its handshake.
  const int first_v4 = raw_connection(port, false);
  const int second_v4 = raw_connection(port, false);
  // A third from IPv4 loopback is one too many for its address.
  const int over_address = raw_connection(port, false);
  EXPECT_TRUE(hung_up(over_address));
  ::close(over_address);
  // All three places are taken; IPv6 loopback has fewer handshakes under
  // way than IPv4 loopback, whose oldest gives way.
  const int second_v6 = raw_connection(port, true);
  EXPECT_TRUE(hung_up(first_v4));
  ::close(first_v4);
  // Now IPv6 loopback has the most: a dial from there is refused.
  EXPECT_NE(exchange(b, at(a, "::1"), kBlobsProtocol, "abc").answer, "cba");
  for (int fd : {probe, second_v4, second_v6}) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "a connection within the limits was closed";
  }
  // One IPv6 place freed: the IPv6 dial gets it once the endpoint has seen the close.
  ::close(second_v6);
  std::string answer;
  for (int i = 0; i < 100 && answer != "cba"; ++i) {
    answer = exchange(b, at(a, "::1"), kBlobsProtocol, "abc").answer;
    if (answer != "cba") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answer, "cba");
  ::close(probe);
  ::close(second_v4);
  const auto reports = a.errors.seen(3);
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0], "device-sync endpoint: refused a connection from 127.0.0.1: too many connections at once");
  EXPECT_EQ(reports[1], "device-sync endpoint: closed a handshake from 127.0.0.1 to make room for a connection from ::1");
  EXPECT_EQ(reports[2], "device-sync endpoint: refused a connection from ::1: too many connections at once");
}

// Devices that are not paired, dialling again as soon as they are dropped,
// hold only their small share of the places once their certificates are
// seen, and their handshakes give way: a paired device dialling from another
// address meanwhile is served.
TEST_F(EndpointTest, AFloodOfUnpairedDevicesLeavesRoomForAPairedOne) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> dials{0};
  Node a(dir_, "a", ConnectionLimits{64, 64, 8}), b(dir_, "b"), flooding(dir_, "flooding");
  ASSERT_TRUE(db::upsert_paired_device(a.db_path, b.id(), std::nullopt, std::nullopt, std::nullopt));
  const auto normal = std::chrono::steady_clock::now();
  ASSERT_EQ(exchange(b, at(a, "::1"), kBlobsProtocol, "abc").answer, "cba");
  const auto normal_time = std::chrono::steady_clock::now() - normal;

  // More dialling devices than places, each dialling the pairing protocol
  // (which waits for a hello) again as soon as its connection ends.
  constexpr std::size_t kDialling = 96;
  for (std::size_t i = 0; i < kDialling; ++i) {
    asio::co_spawn(
        flooding.endpoint->io(),
        [&, to = at(a, "127.0.0.1")]() -> asio::awaitable<void> {
          while (!stop.load()) {
            auto conn = co_await flooding.endpoint->connect(to, std::string(kPairingProtocol));
            ++dials;
            if (conn) (void)co_await (*conn)->stopped();
          }
        },
        asio::detached);
  }
  // The flood is under way once each dialler was dropped twice on average.
  for (int i = 0; i < 6000 && dials.load() < 2 * kDialling; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(dials.load(), 2 * kDialling);

  const std::size_t dials_before = dials.load();
  const auto start = std::chrono::steady_clock::now();
  const auto served = exchange(b, at(a, "::1"), kBlobsProtocol, "abc");
  const auto flooded_time = std::chrono::steady_clock::now() - start;
  const std::size_t dials_during = dials.load() - dials_before;
  EXPECT_EQ(served.answer, "cba") << served.error;
  EXPECT_EQ(a.served.load(), 2);
  std::cout << "[ flood    ] paired exchange in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(normal_time).count() << " ms alone, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(flooded_time).count() << " ms under a flood of "
            << kDialling << " unpaired devices (" << dials_during << " dials meanwhile)\n";

  // The flood ends with its endpoint; what it dialled is dropped unread.
  stop = true;
  flooding.endpoint->shutdown();
}

// Out of descriptors, the accept loop pauses, longer each time, instead of
// spinning; once descriptors are back, it serves again.
TEST_F(EndpointTest, TheAcceptLoopPausesWhileDescriptorsRunOut) {
  Node a(dir_, "a"), b(dir_, "b");
  ASSERT_TRUE(db::upsert_paired_device(a.db_path, b.id(), std::nullopt, std::nullopt, std::nullopt));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::vector<int> filler;
  {
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      filler.push_back(fd);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(a.endpoint->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const auto reports = a.errors.seen(3);
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_GE(reports.size(), 3u);
    const std::string failed = "device-sync endpoint: accepting a connection failed (Too many open files); ";
    EXPECT_EQ(reports[0], failed + "pausing accepts for 50 ms");
    EXPECT_EQ(reports[1], failed + "pausing accepts for 100 ms");
    EXPECT_EQ(reports[2], failed + "pausing accepts for 200 ms");
  }
  EXPECT_EQ(exchange(b, a.addr(), kBlobsProtocol, "abc").answer, "cba");
  ::close(client);
}

// The descriptors this process holds (the listing's own included, the same
// each time).
std::size_t descriptors_held() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Idle TLS connections of devices that never pair, as many as a flood can
// open: each one dialled, none sends its hello. Each waits, reading nothing,
// until the flood lets go (then it closes) or, when it does not, until the
// endpoint cuts it off.
class IdleFlood {
 public:
  IdleFlood(Node& from, const NodeAddr& to, std::size_t count, bool dialler_closes)
      : count_(count), endpoint_(from.endpoint), release_(from.endpoint->io(), std::chrono::hours(1)) {
    for (std::size_t i = 0; i < count; ++i) {
      asio::co_spawn(
          endpoint_->io(),
          [this, to, dialler_closes]() -> asio::awaitable<void> {
            auto conn = co_await endpoint_->connect(to, std::string(kPairingProtocol));
            note([&]() REQUIRES(m_) {
              ++dialled_;
              if (conn) ++held_;
            });
            if (!conn) co_return;
            if (dialler_closes) {
              boost::system::error_code released;
              co_await release_.async_wait(asio::redirect_error(asio::use_awaitable, released));
              co_await (*conn)->close(0, "leaving");
            } else {
              (void)co_await (*conn)->stopped();
            }
            conn->reset();
            note([&]() REQUIRES(m_) { ++ended_; });
          },
          asio::detached);
    }
  }
  // Waits until every dial has its outcome; the connections held then.
  std::size_t wait_dialled(std::size_t count) {
    util::MutexLock lock(m_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&]() REQUIRES(m_) { return dialled_ == count; });
    return held_;
  }
  // Done on the endpoint's thread, and waited for: the timer is that thread's.
  void let_go() {
    endpoint_->run<bool>([this]() -> asio::awaitable<bool> {
      release_.cancel();
      co_return true;
    });
  }
  // Nothing of the flood may run once it is gone.
  ~IdleFlood() {
    (void)wait_dialled(count_);
    let_go();
    (void)wait_ended();
  }
  // Waits until every held connection has ended; whether they all did.
  bool wait_ended() {
    util::MutexLock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&]() REQUIRES(m_) { return ended_ == held_; });
  }

 private:
  // Notified under the lock: once a waiter sees the last change, the flood's
  // coroutines no longer touch it.
  template <typename F>
  void note(F change) {
    util::MutexLock lock(m_);
    change();
    changed_.notify_all();
  }
  std::size_t count_;
  std::shared_ptr<Endpoint> endpoint_;
  asio::steady_timer release_;  // the endpoint's thread only
  util::Mutex m_;
  std::condition_variable_any changed_;
  std::size_t dialled_ GUARDED_BY(m_) = 0;
  std::size_t held_ GUARDED_BY(m_) = 0;
  std::size_t ended_ GUARDED_BY(m_) = 0;
};

// A flood of idle unpaired connections holds at most the unpaired share of
// the endpoint's places, and once they close, or reach the hello deadline,
// the process holds about the descriptors it held before. Both nodes live in
// this process, so a held connection counts twice while it lasts.
TEST_F(EndpointTest, AFloodOfIdleUnpairedConnectionsGivesItsDescriptorsBack) {
  constexpr std::size_t kDialled = 150;
  const struct {
    const char* label;
    const char* sync_timeout_ms;  // also the hello deadline when under ten seconds
    bool dialler_closes;
  } cases[] = {
      {"closed by the dialler", "60000", true},
      {"cut off at the hello deadline", "500", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv timeout("VELMORANT_SYNC_TIMEOUT_MS", c.sync_timeout_ms);
    Node a(dir_, std::string("a-") + c.sync_timeout_ms), b(dir_, std::string("b-") + c.sync_timeout_ms);
    // One connection first, so what the first one sets up for good (a
    // database connection, TLS state) is not counted as held by the flood.
    {
      IdleFlood one(b, a.addr(), 1, true);
      ASSERT_EQ(one.wait_dialled(1), 1u);
      one.let_go();
      ASSERT_TRUE(one.wait_ended());
    }
    ASSERT_FALSE(a.errors.seen(1).empty());
    db::close_idle_connections();
    const std::size_t before = descriptors_held();

    IdleFlood flood(b, a.addr(), kDialled, c.dialler_closes);
    const std::size_t held = flood.wait_dialled(kDialled);
    const std::size_t during = descriptors_held();
    EXPECT_GT(held, 0u);
    // Past its share of unpaired devices the endpoint closes each one once
    // it has seen its certificate (the dialler's handshake has ended by then).
    const auto refused_as_unpaired = [&] {
      std::size_t n = 0;
      for (const auto& e : a.errors.seen(0)) n += e.ends_with("too many connections of unpaired devices at once");
      return n;
    };
    for (int i = 0; i < 3000 && held > refused_as_unpaired() + ConnectionLimits{}.unpaired; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(held, refused_as_unpaired() + ConnectionLimits{}.unpaired);
    flood.let_go();
    ASSERT_TRUE(flood.wait_ended());
    // The ends of the connections are closed on the endpoint's thread after
    // the dialler saw them end; wait for that rather than for a time.
    std::size_t after = descriptors_held();
    for (int i = 0; i < 3000 && after > before + 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      db::close_idle_connections();
      after = descriptors_held();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::cout << "[ flood    ] " << c.label << ": " << kDialled << " dialled, " << held
              << " held; descriptors before " << before << ", during " << during << ", after " << after
              << "; peak memory of the process " << usage.ru_maxrss / 1024 << " MiB\n";
    // A margin of one database connection (the file, its log and its shared
    // memory) that the last refusal may still be using.
    EXPECT_LE(after, before + 4);
  }
}

}  // namespace

namespace {

// A plain TCP connection from `source` (a loopback address) to the endpoint
// on IPv4 loopback, not waited for; -1 when it cannot be opened.
int silent_connection_from(const char* source, std::uint16_t port, bool wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Many addresses, each holding one silent TCP connection and dialling again
// as soon as it is dropped.
class SilentFlood {
 public:
  SilentFlood(std::uint16_t port, int first, int count) {
    thread_ = std::thread([this, port, first, count] {
      std::vector<std::string> sources;
      std::vector<pollfd> fds;
      for (int i = 0; i < count; ++i) {
        sources.push_back("127.0.0." + std::to_string(first + i));
        fds.push_back({silent_connection_from(sources.back().c_str(), port, false), POLLIN | POLLRDHUP, 0});
      }
      while (!stop_.load()) {
        ::poll(fds.data(), fds.size(), 5);
        for (std::size_t i = 0; i < fds.size(); ++i) {
          char byte;
          if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
          if (fds[i].fd >= 0 && ::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) continue;
          if (fds[i].fd >= 0) ::close(fds[i].fd);
          fds[i].fd = silent_connection_from(sources[i].c_str(), port, false);
          ++dials_;
        }
      }
      for (const auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    });
  }
  ~SilentFlood() {
    stop_ = true;
    thread_.join();
  }
  std::size_t dials() const { return dials_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> dials_{0};
  std::thread thread_;
};

// TLS clients with certificates of random keys, all from one address,
// asking for pairing and never sending the hello; each dials again as soon
// as it is dropped.
class HelloLessFlood {
 public:
  HelloLessFlood(std::uint16_t port, const char* source, int clients) {
    // A handshake the endpoint cut short must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, port, source] {
        SSL_CTX* ctx = client_context();
        if (!ctx) return;
        std::string alpn(1, static_cast<char>(kPairingProtocol.size()));
        alpn += kPairingProtocol;
        while (!stop_.load()) {
          const int fd = silent_connection_from(source, port, true);
          if (fd < 0) continue;
          SSL* ssl = SSL_new(ctx);
          SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size()));
          SSL_set_fd(ssl, fd);
          if (SSL_connect(ssl) == 1) {
            ++connected_;
            // Held until the endpoint lets go (its answer or its hang-up);
            // what else it sends (session tickets) is read and passed over.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            for (pollfd p{fd, POLLIN, 0}; !stop_.load();) {
              if (::poll(&p, 1, 50) == 0) continue;
              char byte;
              const int n = SSL_read(ssl, &byte, 1);
              if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) break;
            }
          }
          SSL_free(ssl);
          ::close(fd);
        }
        SSL_CTX_free(ctx);
      });
  }
  ~HelloLessFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t connected() const { return connected_.load(); }

 private:
  static SSL_CTX* client_context() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connected_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

// Under a flood of silent connections from many addresses and one of TLS
// clients from a single address that never say hello, both dialling again at
// once when dropped, a paired device is served about as fast as without
// them, and a device pairing from yet another address pairs.
TEST_F(EndpointTest, FloodsFromManyAddressesOrFromOneLeaveRoomForPairedAndPairingDevices) {
  struct Flood {
    const char* name;
    bool many_addresses, one_address;
  };
  for (const Flood f : {Flood{"many addresses", true, false}, Flood{"one address", false, true},
                        Flood{"both at once", true, true}}) {
    SCOPED_TRACE(f.name);
    // Fewer places than the flood has addresses; the paired device dials
    // from 127.0.0.1, the pairing one from ::1.
    Node a(dir_, std::string("a-") + f.name, ConnectionLimits{64, 48, 8}), b(dir_, std::string("b-") + f.name),
        c(dir_, std::string("c-") + f.name);
    ASSERT_TRUE(db::upsert_paired_device(a.db_path, b.id(), std::nullopt, std::nullopt, std::nullopt));
    const std::uint16_t port = a.endpoint->port();
    const int probe = silent_connection_from("127.0.0.9", port, true), probe6 = raw_connection(port, true);
    for (int fd : {probe, probe6})
      if (fd >= 0) ::close(fd);
    if (probe < 0 || probe6 < 0) GTEST_SKIP() << "no IPv6 loopback or no other IPv4 loopback addresses here";
    // The paired device's own time, which also shows the endpoint its address.
    const auto timed = [&] {
      const auto start = std::chrono::steady_clock::now();
      const auto served = exchange(b, at(a, "127.0.0.1"), kBlobsProtocol, "abc");
      EXPECT_EQ(served.answer, "cba") << served.error;
      return std::chrono::steady_clock::now() - start;
    };
    const auto normal = timed();

    // Twice as many addresses as places; 40 clients from one address.
    std::optional<SilentFlood> many;
    std::optional<HelloLessFlood> one;
    if (f.many_addresses) many.emplace(port, 10, 96);
    if (f.one_address) one.emplace(port, "127.0.0.200", 40);
    // Under way once the many were each dropped twice on average and the
    // one address's clients all got through their handshakes at least once.
    for (int i = 0; i < 3000 && ((many && many->dials() < 2 * 96) || (one && one->connected() < 40)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (many) {
      ASSERT_GE(many->dials(), 2u * 96);
    }
    if (one) {
      ASSERT_GE(one->connected(), 40u);
    }

    const auto flooded = timed();
    EXPECT_LE(flooded, normal + std::chrono::seconds(1));
    const std::string code =
        pairing::format_pairing_code(a.endpoint->node_id(), a.window.open(), {*at(a, "::1").direct_addresses.begin()});
    auto paired = pair_with_code(*c.endpoint, c.db_path, code, std::string("new"));
    EXPECT_TRUE(paired.has_value()) << paired.error();
    std::cout << "[ flood    ] " << f.name << ": paired exchange in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(normal).count() << " ms alone, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(flooded).count() << " ms flooded; "
              << (many ? many->dials() : 0) << " silent dials, " << (one ? one->connected() : 0)
              << " hello-less handshakes\n";
  }
}
