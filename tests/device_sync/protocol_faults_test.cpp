// A paired peer that breaks the protocol at each step: a truncated or
// oversized answer, a stream that ends without its finish, or a close with a
// code this side does not know. The dialler's step fails with a clear text,
// never hangs (every read has a deadline) and never crashes.
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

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
