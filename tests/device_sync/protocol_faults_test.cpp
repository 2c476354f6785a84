// A paired peer that breaks the protocol at each step: a truncated or
// oversized answer, a stream that ends without its finish, or a close with a
// code this side does not know. The dialler's step fails with a clear text,
// never hangs (every read has a deadline) and never crashes.
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "db/core/connection.hpp"
#include "device_sync/answer_frame.hpp"
#include "device_sync/blob_node.hpp"
#include "device_sync/pairing_protocol.hpp"

namespace {

using namespace device_sync;
namespace fs = std::filesystem;
using namespace device_sync::testing;
using test_support::ScopedEnv;
using test_support::TempDir;

using Script = std::function<asio::awaitable<void>(Connection&)>;

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

// The peer's side: waits for the request (as the real servers do), then
// plays `script`; a script that returns without a close just hangs up.
ProtocolHandler scripted(Script script, bool one_request) {
  return [script, one_request](std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, std::string>> {
    if (one_request) {
      (void)co_await c->stopped();
    } else {
      (void)co_await c->read_exact(64);
    }
    co_await script(*c);
    co_return std::expected<void, std::string>{};
  };
}

Script sends(std::string bytes, bool finish) {
  return [bytes, finish](Connection& c) -> asio::awaitable<void> {
    (void)co_await c.write(bytes);
    if (finish) {
      (void)co_await c.finish();
    } else {
      // Holds the connection, sending nothing more, until the dialler gives up.
      asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::minutes(5));
      boost::system::error_code ignored;
      co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  };
}
Script sends_then_closes(std::string bytes, std::uint32_t code, std::string reason) {
  return [bytes, code, reason](Connection& c) -> asio::awaitable<void> {
    if (!bytes.empty()) (void)co_await c.write(bytes);
    co_await c.close(code, reason);
  };
}
Script sends_then_hangs_up(std::string bytes) {
  return [bytes](Connection& c) -> asio::awaitable<void> { (void)co_await c.write(bytes); };
}

// A link to a server on loopback for one connection: what the dialler sends
// passes at once; what the server sends passes `step` bytes at a time with
// `pause` between, and after `cut_after` bytes nothing more passes (the
// connection stays open, silent).
class SlowLink {
 public:
  SlowLink(std::uint16_t to, std::size_t step, std::chrono::milliseconds pause,
           std::size_t cut_after = std::numeric_limits<std::size_t>::max())
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at = loopback(0);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    accepter_ = std::thread([this, to, step, pause, cut_after] {
      dialler_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (dialler_ < 0) return;
      server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in target = loopback(to);
      if (::connect(server_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return;
      up_ = std::thread([this] { pass(dialler_, server_, SIZE_MAX, {}, SIZE_MAX); });
      pass(server_, dialler_, step, pause, cut_after);
    });
  }
  ~SlowLink() {
    stop_ = true;
    for (int fd : {listener_, dialler_.load(), server_.load()})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    accepter_.join();
    if (up_.joinable()) up_.join();
    for (int fd : {listener_, dialler_.load(), server_.load()})
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  }
  void pass(int from, int to, std::size_t step, std::chrono::milliseconds pause, std::size_t cut_after) {
    std::vector<char> buffer(std::min<std::size_t>(step, 64 * 1024));
    for (std::size_t passed = 0; !stop_ && passed < cut_after;) {
      const auto n = ::read(from, buffer.data(), std::min(buffer.size(), cut_after - passed));
      if (n <= 0 || ::send(to, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      passed += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(pause);
    }
    // Cut (or ended): the link holds the connection until it is taken down.
    while (!stop_) {
      char sink[4096];
      if (::read(from, sink, sizeof sink) <= 0) break;
    }
  }

  int listener_;
  std::atomic<int> dialler_{-1}, server_{-1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_, up_;
};

class ProtocolFaultsTest : public ::testing::Test {
 protected:
  ~ProtocolFaultsTest() override { db::close_idle_connections(); }
  TempDir dir_;
  ScopedEnv db_key_{"VELMORANT_DB_KEY_FILE", (dir_ / "db.key").string()};
  ScopedEnv timeout_{"VELMORANT_SYNC_TIMEOUT_MS", "3000"};
};

TEST_F(ProtocolFaultsTest, TheManifestTaskAndRecordsAnswersFailClearly) {
  struct Case {
    const char* what;
    Script peer;
    std::string error;  // the start of the dialler's failure
  } cases[] = {
      {"an unknown close code before the answer", sends_then_closes("", 77, "odd"),
       "reading manifest length: connection closed by peer: odd (code 77)"},
      {"the length cut short", sends(std::string("\x10\x00", 2), true), "reading manifest length: stream finished early"},
      {"the payload cut short", sends(le32(100) + "[1,2", true), "reading manifest payload: stream finished early"},
      {"an unknown close code in the payload", sends_then_closes(le32(100) + "[1,2", 4'000'000'000u, "bye"),
       "reading manifest payload: connection closed by peer: bye (code 4000000000)"},
      {"a hang-up in the payload", sends_then_hangs_up(le32(100) + "[1,2"), "reading manifest payload: "},
      {"an oversized answer", sends(le32(0xffffffffu), false),
       "manifest payload exceeds the 16777216-byte cap (announced 4294967295 bytes)"},
      {"a payload that stops coming", sends(le32(100) + "[1,2", false),
       "reading manifest payload: timed out after 3 s waiting for the device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    BlobNode server(dir, "server", scripted(c.peer, true)), client(dir, "client");
    server.admit(client);
    const auto read = client.endpoint->run<std::expected<std::string, std::string>>(
        [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
          auto conn = co_await client.endpoint->connect(server.addr(), std::string(kBlobsProtocol));
          if (!conn) co_return std::unexpected("dial: " + conn.error());
          auto payload = co_await read_answer_frame(**conn, "manifest");
          co_await (*conn)->close(0, "done");
          co_return payload;
        });
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with(c.error)) << read.error() << " // " << c.error;
  }
}

// The deadline bounds silence, not work: a server that builds its answer for
// longer than the dialler's deadline while sending keep-alives, or an answer
// that takes longer than the deadline to arrive but keeps coming, is waited
// for; the same server silent, or the same answer stopped, fails at the
// deadline in the step it stopped in.
TEST_F(ProtocolFaultsTest, AnHonestSlowPeerIsWaitedForAndASilentOneIsNot) {
  using namespace std::chrono_literals;
  ScopedEnv timeout("VELMORANT_SYNC_TIMEOUT_MS", "1000");
  static asio::thread_pool pool(1);
  const std::string large = "\"" + std::string(600 * 1024, 'n') + "\"";
  const auto slow_build = [] {
    std::this_thread::sleep_for(3s);  // three deadlines of honest work
    return std::string("[]");
  };
  const Script keeps_alive = [&](Connection& c) -> asio::awaitable<void> {
    const std::string json = co_await build_keeping_alive(c, pool, slow_build);
    (void)co_await serve_answer_frame(c, "manifest", json);
  };
  const Script silent = [&](Connection& c) -> asio::awaitable<void> {
    asio::steady_timer working(co_await asio::this_coro::executor, 3s);
    boost::system::error_code ignored;
    co_await working.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    (void)co_await serve_answer_frame(c, "manifest", "[]");
  };
  const Script answers_large = [&](Connection& c) -> asio::awaitable<void> {
    (void)co_await serve_answer_frame(c, "manifest", large);
  };
  struct Case {
    const char* what;
    Script peer;
    std::optional<std::size_t> link_cut;  // through a link passing 20 KB each 100 ms, cut after that many bytes
    std::string answer;                   // the start of the answer or the failure
  } cases[] = {
      {"a long build with keep-alives", keeps_alive, std::nullopt, "[]"},
      {"a long build in silence", silent, std::nullopt, "reading manifest length: timed out after 1 s"},
      {"a large answer that keeps coming", answers_large, std::numeric_limits<std::size_t>::max(), "\"nnn"},
      {"a large answer that stops coming", answers_large, 300 * 1024, "reading manifest payload: timed out after 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    BlobNode server(dir, "server", scripted(c.peer, true)), client(dir, "client");
    server.admit(client);
    std::optional<SlowLink> link;
    NodeAddr to = server.addr();
    if (c.link_cut) {
      link.emplace(server.endpoint->port(), 20 * 1024, 100ms, *c.link_cut);
      to.direct_addresses = {SocketAddress(asio::ip::make_address("127.0.0.1"), link->port())};
    }
    const auto read = client.endpoint->run<std::expected<std::string, std::string>>(
        [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
          auto conn = co_await client.endpoint->connect(to, std::string(kBlobsProtocol));
          if (!conn) co_return std::unexpected("dial: " + conn.error());
          auto payload = co_await read_answer_frame(**conn, "manifest");
          co_await (*conn)->close(0, "done");
          co_return payload;
        });
    const std::string got = read ? *read : read.error();
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200) << " // " << c.answer;
    if (read && c.link_cut) {
      EXPECT_EQ(*read, large);
    }
  }
}

TEST_F(ProtocolFaultsTest, ABlobTransferFailsClearlyAndKeepsNothing) {
  struct Case {
    const char* what;
    Script peer;
    std::string error;
  } cases[] = {
      {"an unknown close code for the request", sends_then_closes("", 12, "busy"),
       "connection closed by peer: busy (code 12)"},
      {"the length cut short", sends(std::string("\x05\x00\x00", 3), true), "stream finished early"},
      {"small content cut short", sends(le64(1000) + "abc", true), "stream finished early"},
      {"large content cut short", sends(le64(5'000'000) + std::string(100'000, 'z'), true), "stream finished early"},
      {"an unknown close code in the content", sends_then_closes(le64(1000) + "abc", 600, "later"),
       "connection closed by peer: later (code 600)"},
      {"a hang-up in the content", sends_then_hangs_up(le64(5'000'000) + std::string(100'000, 'z')), ""},
      {"content that stops coming", sends(le64(5'000'000) + std::string(100'000, 'z'), false),
       "timed out after 3 s waiting for the device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    BlobNode server(dir, "server", scripted(c.peer, false), true), client(dir, "client");
    server.admit(client);
    BlobFetcher fetcher(client.client(), server.addr());
    auto fetched = fetcher.fetch(util::blake3("wanted"));
    ASSERT_FALSE(fetched.has_value());
    EXPECT_TRUE(fetched.error().starts_with(c.error)) << fetched.error() << " // " << c.error;
    EXPECT_TRUE(fs::is_empty(client.store->folder()));
  }
}

// The pairing server's verdict is its close; an unknown code is a refusal
// that says what the server said.
TEST_F(ProtocolFaultsTest, APairingAnswerWithAnUnknownCodeIsARefusal) {
  const struct {
    const char* what;
    Script peer;
    std::string error;
  } cases[] = {
      {"an unknown code", sends_then_closes("", 9, "huh"), "pairing refused: huh"},
      {"a hang-up", sends_then_hangs_up(""), "failed to connect: "},
      {"data instead of a verdict", sends("surprise", true), "failed to connect: no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::map<std::string, ProtocolHandler> handlers;
    handlers[std::string(kPairingProtocol)] = scripted(c.peer, true);
    auto server = Endpoint::bind(test_support::random_device_key(), 0, handlers);
    ASSERT_TRUE(server.has_value());
    BlobNode client(dir, "client");
    const std::string code =
        pairing::format_pairing_code((*server)->node_id(), std::string(26, 'a'), {*loopback_addr(**server).direct_addresses.begin()});
    auto paired = pair_with_code(*client.endpoint, client.db_path, code, std::nullopt);
    ASSERT_FALSE(paired.has_value());
    EXPECT_TRUE(paired.error().starts_with(c.error)) << paired.error();
    (*server)->shutdown();
  }
}

}  // namespace
