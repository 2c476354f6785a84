#include "device_sync/blob_protocol.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "device_sync/protocols.hpp"
#include "util/mutex.hpp"

namespace device_sync {

namespace {

constexpr std::size_t kPiece = kMaxDataFrame;
// Pieces this small are read, written and hashed on the endpoint's thread:
// handing them to the pool and back would cost more than the work.
constexpr std::size_t kInlinePiece = kSmallBlob;

std::string encode_u64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::uint64_t decode_u64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// The store's file reads and writes and the hashing of the pieces run here:
// the endpoint's one thread then only moves frames, for every transfer of
// the node at once.
// A forked child has none of its parent's threads: it makes a pool of its
// own (the parent's is left alone, never joined there).
asio::thread_pool& piece_pool() {
  static util::Mutex mutex;
  static asio::thread_pool* pool GUARDED_BY(mutex) = nullptr;
  static pid_t owner GUARDED_BY(mutex) = 0;
  util::MutexLock lock(mutex);
  if (!pool || owner != ::getpid()) {
    pool = new asio::thread_pool(4);
    owner = ::getpid();
  }
  return *pool;
}

// Runs `work` on the piece pool; the coroutine resumes on its own thread.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> off_endpoint(Work work) {
  co_return co_await asio::co_spawn(
      piece_pool(), [&work]() -> asio::awaitable<std::invoke_result_t<Work&>> { co_return work(); },
      asio::use_awaitable);
}

// Runs `work` on `bytes` of a blob: small ones right here, the others on
// the piece pool.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> piece_work(std::uint64_t bytes, Work work) {
  if (bytes <= kInlinePiece) co_return work();
  co_return co_await off_endpoint(std::move(work));
}

// Answers one request: the blob's length, then its content, hashed on the
// way out (a blob damaged on disk is dropped here so the next import restores
// it; the dialler refuses the content anyway). Every refusal closes the
// connection.
asio::awaitable<std::expected<void, std::string>> serve_request(Connection& connection, const BlobStore& store,
                                                                const std::expected<BlobHash, std::string>& hash,
                                                                std::vector<std::uint8_t>& buffer) {
  if (!hash) {
    co_await connection.close(kInvalidBlobHashCode, "invalid blob hash");
    co_return std::unexpected("invalid blob hash from peer: " + hash.error());
  }
  const std::string name = blob_hash_text(*hash);
  auto reader = store.open_for_serving(*hash);
  if (!reader) {
    co_await connection.close(kBlobNotFoundCode, "blob not found");
    co_return std::unexpected("blob " + name + " not served: " + reader.error());
  }
  // The length goes out with the first piece.
  const std::string length = encode_u64(reader->size());
  std::string_view ahead = length;
  util::Blake3Hasher hasher;
  std::uint64_t left = reader->size();
  if (left == 0) {
    if (auto sent = co_await connection.write(length); !sent) co_return std::unexpected(sent.error().text);
  }
  while (left > 0) {
    const auto read_piece = [&] {
      auto read = reader->read(std::span(buffer.data(), std::min<std::uint64_t>(left, buffer.size())));
      if (read && *read > 0) hasher.update(std::span<const std::uint8_t>(buffer.data(), *read));
      return read;
    };
    auto n = co_await piece_work(left, read_piece);
    if (!n || *n == 0) {
      co_await connection.close(kBlobNotFoundCode, "blob not found");
      co_return std::unexpected("reading blob " + name + ": " + (n ? std::string("file ended early") : n.error()));
    }
    const std::string_view parts[] = {ahead, std::string_view(reinterpret_cast<const char*>(buffer.data()), *n)};
    auto sent = co_await connection.write_parts(parts);
    if (!sent) co_return std::unexpected(sent.error().text);
    ahead = {};
    left -= *n;
  }
  if (hasher.finalize() != *hash) {
    store.remove(*hash);
    co_await connection.close(kBlobNotFoundCode, "blob not found");
    co_return std::unexpected("stored blob " + name + " is damaged");
  }
  co_return std::expected<void, std::string>{};
}

// The dialler's side of one blob: the request, then the answer into `into`
// (a new writer of the store when null), or into `small` when it is that
// small (the caller writes it, off the endpoint's thread). On a failure the
// connection is of no further use.
asio::awaitable<std::expected<void, std::string>> receive_blob(Connection& c, const BlobStore& store,
                                                               const BlobHash& hash, std::uint64_t limit,
                                                               bool one_per_connection, BlobWriter* into,
                                                               std::optional<std::string>& small) {
  if (auto sent = co_await c.write(blob_hash_text(hash)); !sent) co_return std::unexpected(sent.error().text);
  if (one_per_connection) {
    if (auto sent = co_await c.finish(); !sent) co_return std::unexpected(sent.error().text);
  }
  auto head = co_await c.read_exact(8);
  if (!head) co_return std::unexpected(head.error().text);
  const std::uint64_t size = decode_u64(*head);
  // Nothing of a blob longer than its entry allows is read or stored: a
  // broken or hostile peer could otherwise fill the disk before the hash
  // check at the end refuses it.
  if (size > limit) {
    co_await c.close(kBlobMismatchCode, "blob longer than its entry declares");
    co_return std::unexpected(fmt::format("the peer announced {} bytes for a blob of at most {} bytes", size, limit));
  }
  if (size <= kInlinePiece) {
    auto content = co_await c.read_exact(static_cast<std::size_t>(size));
    if (!content) co_return std::unexpected(content.error().text);
    small = std::move(*content);
    co_return std::expected<void, std::string>{};
  }
  std::optional<BlobWriter> own;
  if (!into) {
    auto writer = store.begin_write(hash);
    if (!writer) {
      co_await c.close(kBlobMismatchCode, "could not store the blob");
      co_return std::unexpected(writer.error());
    }
    own.emplace(std::move(*writer));
    into = &*own;
  }
  BlobWriter* const writer = into;
  // Piece by piece into the store: memory stays at one frame whatever the size.
  for (std::uint64_t left = size; left > 0;) {
    auto piece = co_await c.read_exact(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
    if (!piece) co_return std::unexpected(piece.error().text);
    const auto write_piece = [&] { return writer->write(*piece); };
    if (auto written = co_await piece_work(piece->size(), write_piece); !written) {
      co_await c.close(kBlobMismatchCode, "could not store the blob");
      co_return std::unexpected(written.error());
    }
    left -= piece->size();
  }
  const auto commit = [&] { return writer->commit(); };
  if (auto committed = co_await piece_work(size, commit); !committed) {
    co_await c.close(kBlobMismatchCode, "content does not match its hash");
    co_return std::unexpected(committed.error());
  }
  co_return std::expected<void, std::string>{};
}

// How a dial for the batch protocol fails at a device that does not serve it.
bool batch_protocol_refused(const std::string& error) {
  return error.find("no application protocol") != std::string::npos ||
         error.starts_with("the device does not serve");
}

}  // namespace

ProtocolHandler blob_transfer_protocol(std::shared_ptr<BlobStore> store) {
  return [store = std::move(store)](
             std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    std::vector<std::uint8_t> buffer(kPiece);
    if (connection->protocol() == kBlobsBatchProtocol) {
      for (;;) {
        auto request = co_await connection->read_exact(64);
        if (!request && request.error().close && request.error().close->first == 0)
          co_return std::expected<void, std::string>{};  // the dialler is done
        if (!request) co_return std::unexpected("reading blob request: " + request.error().text);
        const auto hash = parse_blob_hash(*request);
        auto served = co_await serve_request(*connection, *store, hash, buffer);
        if (!served) co_return served;
      }
    }
    // A request longer than a hash is refused unread.
    auto request = co_await connection->read_to_end(64);
    if (!request && request.error().close) co_return std::unexpected("reading blob request: " + request.error().text);
    const std::expected<BlobHash, std::string> hash =
        request ? parse_blob_hash(*request) : std::unexpected(request.error().text);
    auto served = co_await serve_request(*connection, *store, hash, buffer);
    if (!served) co_return served;
    if (auto sent = co_await connection->finish(); !sent) co_return std::unexpected(sent.error().text);
    if (auto end = co_await connection->stopped(); !end) co_return std::unexpected(end.error().text);
    co_return std::expected<void, std::string>{};
  };
}

ProtocolHandler paired_blobs_protocol(std::string db_path, ProtocolHandler inner) {
  return paired_only(std::move(db_path), "blob-transfer", std::move(inner));
}

void add_paired_blob_protocols(std::map<std::string, ProtocolHandler>& handlers, const std::string& db_path,
                               std::shared_ptr<BlobStore> store) {
  const ProtocolHandler gated = paired_blobs_protocol(db_path, blob_transfer_protocol(std::move(store)));
  handlers[std::string(kBlobsProtocol)] = gated;
  handlers[std::string(kBlobsBatchProtocol)] = gated;
}

// --- BlobFetcher --------------------------------------------------------------

BlobFetcher::BlobFetcher(BlobsClient client, NodeAddr peer) : client_(std::move(client)), peer_(std::move(peer)) {}

BlobFetcher::~BlobFetcher() { close_connection(0, "done"); }

std::expected<void, std::string> BlobFetcher::fetch(const BlobHash& hash, std::optional<std::uint64_t> declared_size) {
  if (client_.store->has_complete(hash)) return {};
  return receive(hash, declared_size, nullptr);
}

std::expected<void, std::string> BlobFetcher::fetch_into(const BlobHash& hash,
                                                         std::optional<std::uint64_t> declared_size,
                                                         BlobWriter& writer) {
  return receive(hash, declared_size, &writer);
}

std::expected<void, std::string> BlobFetcher::receive(const BlobHash& hash, std::optional<std::uint64_t> declared_size,
                                                      BlobWriter* into) {
  if (timed_out_) return std::unexpected(*timed_out_);
  const std::uint64_t limit = std::min<std::uint64_t>(declared_size.value_or(kMaxImportSize), kMaxImportSize);
  std::optional<std::string> small;
  auto fetched = client_.endpoint->run<std::expected<void, std::string>>(
      [this, hash, limit, into, &small] { return fetch_on_endpoint(hash, limit, into, small); });
  if (!fetched && is_timeout(fetched.error())) timed_out_ = fetched.error();
  if (!fetched || !small) return fetched;
  // A small blob is stored here, which spares the endpoint's thread the
  // file work; a failure closes the connection as one there would.
  const auto refuse = [&](std::string_view reason, std::string error) -> std::expected<void, std::string> {
    close_connection(kBlobMismatchCode, reason);
    return std::unexpected(std::move(error));
  };
  std::optional<BlobWriter> own;
  if (!into) {
    auto writer = client_.store->begin_write(hash);
    if (!writer) return refuse("could not store the blob", writer.error());
    own.emplace(std::move(*writer));
    into = &*own;
  }
  if (auto written = into->write(*small); !written) return refuse("could not store the blob", written.error());
  if (auto committed = into->commit(); !committed) return refuse("content does not match its hash", committed.error());
  if (one_per_connection_) close_connection(0, "done");
  return {};
}

void BlobFetcher::close_connection(std::uint32_t code, std::string_view reason) {
  if (!connection_) return;
  (void)client_.endpoint->run<std::expected<void, std::string>>(
      [connection = std::move(connection_), code, reason]() -> asio::awaitable<std::expected<void, std::string>> {
        co_await connection->close(code, reason);
        co_return std::expected<void, std::string>{};
      });
}

asio::awaitable<std::expected<void, std::string>> BlobFetcher::open_connection() {
  Endpoint& endpoint = *client_.endpoint;
  if (!one_per_connection_) {
    auto batch = co_await endpoint.connect(peer_, std::string(kBlobsBatchProtocol));
    if (batch) {
      connection_ = std::move(*batch);
      co_return std::expected<void, std::string>{};
    }
    if (!batch_protocol_refused(batch.error())) co_return std::unexpected(batch.error());
    one_per_connection_ = true;  // an older device
  }
  auto single = co_await endpoint.connect(peer_, std::string(kBlobsProtocol));
  if (!single) co_return std::unexpected(single.error());
  connection_ = std::move(*single);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> BlobFetcher::close_if_idle() {
  // The serving side ends a connection that waited for a request as long as
  // its read deadline: one left idle half that long is ended here first.
  const auto now = std::chrono::steady_clock::now();
  if (connection_ && now - last_used_ > sync_io_timeout() / 2) {
    const auto idle = std::move(connection_);
    co_await idle->close(0, "done");
  }
}

std::vector<std::string> BlobFetcher::fetch_small(std::span<const std::pair<BlobHash, std::uint64_t>> wanted) {
  if (timed_out_ || one_per_connection_ || wanted.empty()) return {};
  std::optional<std::string> failure;
  auto got = client_.endpoint->run<std::vector<std::string>>(
      [this, wanted, &failure] { return fetch_small_on_endpoint(wanted, failure); });
  if (failure && is_timeout(*failure)) timed_out_ = failure;
  return got;
}

asio::awaitable<std::vector<std::string>> BlobFetcher::fetch_small_on_endpoint(
    std::span<const std::pair<BlobHash, std::uint64_t>> wanted, std::optional<std::string>& failure) {
  std::vector<std::string> got;
  co_await close_if_idle();
  if (!connection_) {
    if (auto opened = co_await open_connection(); !opened) {
      failure = opened.error();
      co_return got;
    }
  }
  if (one_per_connection_) co_return got;  // an older device: one by one
  const std::shared_ptr<Connection> connection = std::move(connection_);
  std::vector<std::string> requests;
  requests.reserve(wanted.size());
  for (const auto& [hash, size] : wanted) requests.push_back(blob_hash_text(hash));
  const std::vector<std::string_view> parts(requests.begin(), requests.end());
  if (auto sent = co_await connection->write_parts(parts); !sent) {
    failure = sent.error().text;
    co_return got;
  }
  for (const auto& [hash, declared] : wanted) {
    auto head = co_await connection->read_exact(8);
    if (!head) {
      failure = head.error().text;
      co_return got;
    }
    const std::uint64_t size = decode_u64(*head);
    if (size > std::min<std::uint64_t>(declared, kMaxImportSize)) {
      co_await connection->close(kBlobMismatchCode, "blob longer than its entry declares");
      failure = "refused a longer blob";
      co_return got;
    }
    auto content = co_await connection->read_exact(static_cast<std::size_t>(size));
    if (!content) {
      failure = content.error().text;
      co_return got;
    }
    got.push_back(std::move(*content));
  }
  connection_ = connection;
  last_used_ = std::chrono::steady_clock::now();
  co_return got;
}

asio::awaitable<std::expected<void, std::string>> BlobFetcher::fetch_on_endpoint(BlobHash hash, std::uint64_t limit,
                                                                                BlobWriter* into,
                                                                                std::optional<std::string>& small) {
  co_await close_if_idle();
  if (!connection_) {
    if (auto opened = co_await open_connection(); !opened) co_return opened;
  }
  // The connection leaves the fetcher for the transfer and comes back only
  // when it can carry the next one.
  const std::shared_ptr<Connection> connection = std::move(connection_);
  auto received = co_await receive_blob(*connection, *client_.store, hash, limit, one_per_connection_, into, small);
  if (!received) co_return received;
  // A single-blob connection ends once its blob is stored; a small one is
  // stored by the caller, which closes it then.
  if (one_per_connection_ && !small) {
    co_await connection->close(0, "done");
  } else {
    connection_ = connection;
    last_used_ = std::chrono::steady_clock::now();
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace device_sync
