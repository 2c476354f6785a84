// The blob-transfer protocol between two endpoints in one process, each with
// its own key, database and blob store, on loopback; and the install of a
// pulled file on top of it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/blob_node.hpp"
#include "device_sync/blob_protocol.hpp"
#include "device_sync/node.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/pull/blob_install.hpp"
#include "support/stall_deadline.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"

namespace {

using namespace device_sync;
using namespace device_sync::testing;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Sends a raw request on the blob protocol; gives the server's close.
std::optional<std::pair<std::uint32_t, std::string>> raw_request(BlobNode& from, const NodeAddr& to,
                                                                 std::string request) {
  using Close = std::optional<std::pair<std::uint32_t, std::string>>;
  return from.endpoint->run<Close>([&]() -> asio::awaitable<Close> {
    auto c = co_await from.endpoint->connect(to, std::string(kBlobsProtocol));
    if (!c) co_return std::nullopt;
    (void)co_await (*c)->write(request);
    (void)co_await (*c)->finish();
    (void)co_await (*c)->stopped();
    co_return (*c)->peer_close();
  });
}

bool holds_only_blobs(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!parse_blob_hash(e.path().filename().string())) return false;
  }
  return true;
}

class BlobTransferTest : public ::testing::Test {
 protected:
  ~BlobTransferTest() override { db::close_idle_connections(); }
  TempDir dir_;
  ScopedEnv db_key_{"VELMORANT_DB_KEY_FILE", (dir_ / "db.key").string()};
};

TEST_F(BlobTransferTest, APairedDeviceFetchesAVerifiedBlobInPieces) {
  BlobNode server(dir_, "server"), client(dir_, "client");
  server.admit(client);
  const std::string content = pattern((5 << 20) / 2 + 17, 11);  // several frames, a ragged end
  const BlobHash hash = server.add(content);

  ASSERT_TRUE(pull::download_blob(client.client(), hash, server.addr()).has_value());
  EXPECT_TRUE(client.store->has_complete(hash));
  const fs::path copy = dir_ / "copy";
  ASSERT_TRUE(pull::export_blob(client.client(), hash, copy).has_value());
  EXPECT_EQ(test_support::read_all(copy), content);
  EXPECT_TRUE(server.errors.seen(0).empty());

  // Held complete: a second download needs no peer at all.
  server.endpoint->shutdown();
  EXPECT_TRUE(pull::download_blob(client.client(), hash, server.addr()).has_value());
}

TEST_F(BlobTransferTest, RefusedRequestsEndWithTheirCloseAndKeepNothing) {
  BlobNode server(dir_, "server"), client(dir_, "client"), stranger(dir_, "stranger");
  server.admit(client);
  const BlobHash held = server.add("held content");
  const BlobHash absent = util::blake3("never stored");

  // Not paired: refused before its request is read.
  auto refused = pull::download_blob(stranger.client(), held, server.addr());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "download failed: connection closed by peer: not a paired device (code 1)");
  EXPECT_EQ(server.errors.seen(1).at(0), "rejected blob-transfer request from unpaired device " + stranger.id());
  EXPECT_FALSE(stranger.store->has_complete(held));

  auto missing = pull::download_blob(client.client(), absent, server.addr());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "download failed: connection closed by peer: blob not found (code 4)");

  // Requests that are not a blob hash never reach the store.
  const std::string bad_requests[] = {
      "../../" + blob_hash_text(held).substr(6),
      std::string(64, 'A'),
      blob_hash_text(held).substr(0, 63) + '\0',
      blob_hash_text(held) + "0",
      "",
  };
  for (const auto& request : bad_requests) {
    SCOPED_TRACE(request);
    const auto close = raw_request(client, server.addr(), request);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->first, kInvalidBlobHashCode);
    EXPECT_EQ(close->second, "invalid blob hash");
  }
  const auto errors = server.errors.seen(2 + std::size(bad_requests));
  ASSERT_EQ(errors.size(), 2 + std::size(bad_requests));
  EXPECT_TRUE(errors.back().starts_with("invalid blob hash from peer: ")) << errors.back();
  EXPECT_TRUE(holds_only_blobs(client.store->folder()));
  EXPECT_TRUE(fs::is_empty(client.store->folder()));
}

// A corrupted byte is refused whether the peer lies or its disk damaged the
// blob; the downloader keeps nothing, and a damaged source blob is dropped.
TEST_F(BlobTransferTest, ContentThatDoesNotMatchItsHashIsRefused) {
  const std::string content = pattern(3 << 20, 5);
  const BlobHash hash = util::blake3(content);
  // A peer that answers with one byte flipped: a large blob is checked as it
  // streams into the store, a small one as the fetching thread stores it.
  // Either way the dialler closes with the mismatch code, never "done".
  for (const std::size_t size : {std::size_t{3} << 20, std::size_t{1000}}) {
    SCOPED_TRACE(size);
    const std::string sent = pattern(size, 5);
    std::promise<std::optional<std::uint32_t>> closed_with;
    ProtocolHandler liar = [&](std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, std::string>> {
      (void)co_await c->read_to_end(64);
      std::string body = sent;
      body[body.size() / 2] ^= 0x40;
      std::string head(8, '\0');
      for (int i = 0; i < 8; ++i) head[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
      (void)co_await c->write(head + body);
      (void)co_await c->finish();
      (void)co_await c->closed_by_peer();
      closed_with.set_value(c->peer_close() ? std::optional(c->peer_close()->first) : std::nullopt);
      co_return std::expected<void, std::string>{};
    };
    const std::string name = std::to_string(size);
    BlobNode server(dir_, "liar" + name, liar), client(dir_, "client" + name);
    server.admit(client);
    auto fetched = pull::download_blob(client.client(), util::blake3(sent), server.addr());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "download failed: content does not match its hash");
    EXPECT_TRUE(fs::is_empty(client.store->folder()));
    auto code = closed_with.get_future();
    ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(code.get(), std::optional<std::uint32_t>(kBlobMismatchCode));
  }
  {
    BlobNode server(dir_, "damaged"), client(dir_, "client2");
    server.admit(client);
    ASSERT_EQ(server.add(content), hash);
    const fs::path blob = server.store->folder() / blob_hash_text(hash);
    const int fd = ::open(blob.c_str(), O_WRONLY);
    const char flipped = static_cast<char>(content[1234567] ^ 0x01);
    ASSERT_EQ(::pwrite(fd, &flipped, 1, 1234567), 1);
    ::close(fd);

    auto fetched = pull::download_blob(client.client(), hash, server.addr());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "download failed: content does not match its hash");
    EXPECT_TRUE(fs::is_empty(client.store->folder()));
    EXPECT_EQ(server.errors.seen(1).at(0), "stored blob " + blob_hash_text(hash) + " is damaged");
    EXPECT_FALSE(server.store->has_complete(hash));
  }
}

// A peer that announces far more than the entry declared (or than any import
// may be) and streams zeros: refused at the announcement, before a byte is
// stored, the peer told with the mismatch code; the store keeps nothing.
TEST_F(BlobTransferTest, ABlobLongerThanItsEntryDeclaresIsRefusedBeforeItIsStored) {
  struct Case {
    std::string name;
    std::uint64_t announced;
    std::optional<std::uint64_t> declared;
    std::string error;
  } cases[] = {
      {"1 TiB for a 1-byte entry", 1ull << 40, 1, "the peer announced 1099511627776 bytes for a blob of at most 1 bytes"},
      {"one byte over the entry", 2'000'001, 2'000'000, "the peer announced 2000001 bytes for a blob of at most 2000000 bytes"},
      {"over the import cap, no size given", kMaxImportSize + 1, std::nullopt,
       "the peer announced 524288001 bytes for a blob of at most 524288000 bytes"},
      {"a declared size over the import cap", kMaxImportSize + 1, kMaxImportSize + 10,
       "the peer announced 524288001 bytes for a blob of at most 524288000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::promise<std::optional<std::uint32_t>> closed_with;
    std::atomic<std::uint64_t> streamed{0};
    ProtocolHandler flooder = [&](std::shared_ptr<Connection> conn) -> asio::awaitable<std::expected<void, std::string>> {
      (void)co_await conn->read_to_end(64);
      std::string head(8, '\0');
      for (int i = 0; i < 8; ++i) head[i] = static_cast<char>((c.announced >> (8 * i)) & 0xff);
      const std::string zeros(1 << 20, '\0');
      if (!co_await conn->write(head)) co_return std::expected<void, std::string>{};
      // Zeros until the dialler hangs up (or the announced length is sent).
      for (std::uint64_t left = c.announced; left > 0;) {
        const std::size_t n = std::min<std::uint64_t>(left, zeros.size());
        if (!co_await conn->write(std::string_view(zeros).substr(0, n))) break;
        streamed += n;
        left -= n;
      }
      (void)co_await conn->closed_by_peer();
      closed_with.set_value(conn->peer_close() ? std::optional(conn->peer_close()->first) : std::nullopt);
      co_return std::expected<void, std::string>{};
    };
    BlobNode server(dir, "flooder", flooder), client(dir, "client");
    server.admit(client);
    BlobFetcher fetcher(client.client(), server.addr());
    auto fetched = fetcher.fetch(util::blake3("one"), c.declared);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), c.error);
    EXPECT_TRUE(fs::is_empty(client.store->folder()));
    auto code = closed_with.get_future();
    ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(code.get(), std::optional<std::uint32_t>(kBlobMismatchCode));
    EXPECT_TRUE(fs::is_empty(client.store->folder()));
  }
}

// A fetcher's connection that waited between blobs until the serving side's
// read deadline ended it is not used again: the next fetch dials anew.
TEST_F(BlobTransferTest, AFetcherDialsAgainAfterItsConnectionWaitedTooLong) {
  // The deadline is the wait between blobs, but the fetches around it (their
  // dials and TLS handshakes) run under the same deadline: an attempt whose
  // fetches a busy machine slowed past it runs again, on fresh nodes, with
  // twice the deadline.
  struct Attempt {
    std::chrono::milliseconds limit{};
    bool first = false;
    std::vector<std::string> ended;
    std::expected<void, std::string> second;
    bool second_complete = false;
  } last;
  test_support::with_limit_from_the_stall(
      std::chrono::milliseconds(400),
      [&](std::chrono::milliseconds limit) {
        last = Attempt();
        last.limit = limit;
        ScopedEnv timeout("VELMORANT_SYNC_TIMEOUT_MS", std::to_string(limit.count()));
        TempDir dir;
        BlobNode server(dir, "server"), client(dir, "client");
        server.admit(client);
        const BlobHash first = server.add(pattern(200'000, 1)), second = server.add(pattern(200'000, 2));
        BlobFetcher fetcher(client.client(), server.addr());
        last.first = fetcher.fetch(first).has_value();
        if (!last.first) return 0;
        // The serving side ends the idle connection once the deadline has passed.
        for (int i = 0; i < 40 && last.ended.empty(); ++i) last.ended = server.errors.seen(1);
        auto fetched = fetcher.fetch(second);
        last.second = fetched ? std::expected<void, std::string>() : std::unexpected(fetched.error());
        last.second_complete = client.store->has_complete(second);
        return 0;
      },
      [&](const test_support::TimedAttempt&) { return last.first && last.second.has_value(); });
  ASSERT_TRUE(last.first);
  ASSERT_EQ(last.ended.size(), 1u);
  EXPECT_EQ(last.ended[0], "reading blob request: timed out after " + std::to_string(last.limit.count()) +
                               " ms waiting for the device");
  EXPECT_TRUE(last.second.has_value()) << last.second.error();
  EXPECT_TRUE(last.second_complete);
}

// A pull fetches thousands of blobs: they share one connection where the
// peer serves the batch protocol, and a device that serves only the one-blob
// protocol still gets every blob, one connection each. A refused blob costs
// only its own connection; the next fetch dials again.
TEST_F(BlobTransferTest, AFetcherKeepsOneConnectionAndFallsBackForADeviceWithoutTheBatchProtocol) {
  struct Case {
    std::string name;
    bool serves_batch;
    int connections;
  } cases[] = {
      {"batch protocol", true, 2},
      {"one blob per connection", false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::shared_ptr<BlobStore> served;  // the server's store, once it exists
    std::atomic<int> accepted{0};
    const ProtocolHandler counting =
        [&](std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
      ++accepted;
      co_return co_await blob_transfer_protocol(served)(std::move(connection));
    };
    BlobNode server(dir, "server", counting, c.serves_batch), client(dir, "client");
    served = server.store;
    server.admit(client);
    std::vector<BlobHash> held;
    for (std::uint32_t i = 0; i < 6; ++i) held.push_back(server.add(pattern(1000 + 300'000 * i, 40 + i)));
    {
      BlobFetcher fetcher(client.client(), server.addr());
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(fetcher.fetch(held[i]).has_value()) << i;
      auto missing = fetcher.fetch(util::blake3("never stored"));
      ASSERT_FALSE(missing.has_value());
      EXPECT_EQ(missing.error(), "connection closed by peer: blob not found (code 4)");
      for (int i = 4; i < 6; ++i) EXPECT_TRUE(fetcher.fetch(held[i]).has_value()) << i;
      // Held blobs need no transfer at all.
      EXPECT_TRUE(fetcher.fetch(held[0]).has_value());
    }
    EXPECT_EQ(accepted.load(), c.connections);
    for (const auto& hash : held) EXPECT_TRUE(client.store->has_complete(hash));
    EXPECT_TRUE(holds_only_blobs(client.store->folder()));
  }
}

TEST_F(BlobTransferTest, ADownloadOnAStoppedEndpointFailsInsteadOfWaiting) {
  BlobNode server(dir_, "server"), client(dir_, "client");
  server.admit(client);
  const BlobHash hash = server.add("content");
  client.endpoint->shutdown();
  auto fetched = pull::download_blob(client.client(), hash, server.addr());
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), "download failed: the device-sync endpoint is closed");
}

TEST_F(BlobTransferTest, TheRunningNodeServesItsStoreBesideTheDatabaseToPairedDevices) {
  ScopedEnv device_key{"VELMORANT_DEVICE_KEY_FILE", (dir_ / "device.key").string()};
  ScopedEnv port{"VELMORANT_SYNC_PORT", std::nullopt};
  fs::create_directories(dir_ / "node");
  const std::string db_path = (dir_ / "node" / "memory.db").string();
  ASSERT_TRUE(db::init_database(db_path).has_value());
  EXPECT_EQ(running_blobs_client().error(), kNotEnabledText);

  ASSERT_TRUE(start_device_sync(db_path).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "node" / "device-sync-blobs"));
  auto blobs = running_blobs_client();
  ASSERT_TRUE(blobs.has_value());
  test_support::write_all(dir_ / "live.md", "served from the node");
  auto hash = blobs->store->import_file(dir_ / "live.md");
  ASSERT_TRUE(hash.has_value());

  BlobNode client(dir_, "client");
  ASSERT_TRUE(db::upsert_paired_device(db_path, client.id(), std::nullopt, std::nullopt, std::nullopt));
  const NodeAddr node{blobs->endpoint->node_id(),
                      {SocketAddress(asio::ip::make_address("127.0.0.1"), blobs->endpoint->port())}};
  ASSERT_TRUE(pull::download_blob(client.client(), *hash, node).has_value());
  ASSERT_TRUE(pull::export_blob(client.client(), *hash, dir_ / "copy.md").has_value());
  EXPECT_EQ(test_support::read_all(dir_ / "copy.md"), "served from the node");

  stop_device_sync();
  EXPECT_EQ(running_blobs_client().error(), kNotEnabledText);
  // The next start reuses the folder and what it holds.
  ASSERT_TRUE(start_device_sync(db_path).has_value());
  EXPECT_TRUE(running_blobs_client()->store->has_complete(*hash));
  stop_device_sync();
}

// Both nodes run in a child process, so its peak resident memory is the
// transfer's own; the content is generated piece by piece into the serving
// store and never exists whole in memory.
std::string transfer_generated_blob(const TempDir& dir, std::uint64_t size) {
  BlobNode server(dir, "big-server"), client(dir, "big-client");
  server.admit(client);
  auto writer = server.store->begin_write(std::nullopt);
  if (!writer) return writer.error();
  std::vector<std::uint8_t> piece(1 << 20);
  std::uint32_t state = 77;
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    fill(std::span(piece.data(), n), state);
    if (auto written = writer->write(std::span<const std::uint8_t>(piece.data(), n)); !written) return written.error();
    left -= n;
  }
  auto hash = writer->commit();
  if (!hash) return hash.error();
  if (auto fetched = pull::download_blob(client.client(), *hash, server.addr()); !fetched) return fetched.error();
  auto stored = client.store->open_blob(*hash);
  if (!stored) return stored.error();
  if (stored->size() != size) return "received " + std::to_string(stored->size()) + " bytes";
  return {};
}

TEST_F(BlobTransferTest, ALargeBlobCrossesWithBoundedMemory) {
  // More than the memory bound, so a transfer that held the blob whole would
  // fail; the 600 MiB run is bench/blob_transfer_bench (too slow for a busy
  // suite). VELMORANT_BLOB_TEST_MIB changes the size.
  std::uint64_t mib = 160;
  if (const char* env = std::getenv("VELMORANT_BLOB_TEST_MIB")) mib = std::strtoull(env, nullptr, 10);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string error = transfer_generated_blob(dir_, mib << 20);
    (void)!::write(pipe_fds[1], error.data(), error.size());
    ::_exit(error.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string error;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << error;
  const long peak_mib = usage.ru_maxrss / 1024;  // ru_maxrss is in KiB
  std::cout << mib << " MiB in " << seconds << " s (" << mib / seconds << " MiB/s, generating and storing included), peak RSS "
            << peak_mib << " MiB\n";
  EXPECT_LT(peak_mib, 100);
}

}  // namespace
