#include "device_sync/blob_protocol.hpp"

#include <vector>

#include "device_sync/protocols.hpp"

namespace device_sync {

namespace {

constexpr std::size_t kPiece = kMaxDataFrame;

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

}  // namespace

ProtocolHandler blob_transfer_protocol(std::shared_ptr<BlobStore> store) {
  return [store = std::move(store)](
             std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    // A request longer than a hash is refused unread.
    auto request = co_await connection->read_to_end(64);
    if (!request && request.error().close) co_return std::unexpected("reading blob request: " + request.error().text);
    auto hash = request ? parse_blob_hash(*request) : std::unexpected(request.error().text);
    if (!hash) {
      co_await connection->close(kInvalidBlobHashCode, "invalid blob hash");
      co_return std::unexpected("invalid blob hash from peer: " + hash.error());
    }
    const std::string name = blob_hash_text(*hash);
    auto reader = store->open_blob(*hash);
    if (!reader) {
      co_await connection->close(kBlobNotFoundCode, "blob not found");
      co_return std::unexpected("blob " + name + " not served: " + reader.error());
    }
    if (auto sent = co_await connection->write(encode_u64(reader->size())); !sent) {
      co_return std::unexpected(sent.error().text);
    }
    // Hashed on the way out: a blob damaged on disk is dropped here so the
    // next import restores it (the dialler refuses the content anyway).
    util::Blake3Hasher hasher;
    std::vector<std::uint8_t> buffer(kPiece);
    std::uint64_t left = reader->size();
    while (left > 0) {
      auto n = reader->read(std::span(buffer.data(), std::min<std::uint64_t>(left, buffer.size())));
      if (!n || *n == 0) {
        co_await connection->close(kBlobNotFoundCode, "blob not found");
        co_return std::unexpected("reading blob " + name + ": " + (n ? std::string("file ended early") : n.error()));
      }
      const std::span<const std::uint8_t> piece(buffer.data(), *n);
      hasher.update(piece);
      auto sent = co_await connection->write(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      if (!sent) co_return std::unexpected(sent.error().text);
      left -= *n;
    }
    if (hasher.finalize() != *hash) {
      store->remove(*hash);
      co_await connection->close(kBlobNotFoundCode, "blob not found");
      co_return std::unexpected("stored blob " + name + " is damaged");
    }
    if (auto sent = co_await connection->finish(); !sent) co_return std::unexpected(sent.error().text);
    if (auto end = co_await connection->stopped(); !end) co_return std::unexpected(end.error().text);
    co_return std::expected<void, std::string>{};
  };
}

ProtocolHandler paired_blobs_protocol(std::string db_path, ProtocolHandler inner) {
  return paired_only(std::move(db_path), "blob-transfer", std::move(inner));
}

asio::awaitable<std::expected<void, std::string>> fetch_blob(Endpoint& endpoint, std::shared_ptr<BlobStore> store,
                                                             NodeAddr peer, BlobHash hash) {
  if (store->has_complete(hash)) co_return std::expected<void, std::string>{};
  auto connection = co_await endpoint.connect(std::move(peer), std::string(kBlobsProtocol));
  if (!connection) co_return std::unexpected(connection.error());
  auto& c = **connection;
  if (auto sent = co_await c.write(blob_hash_text(hash)); !sent) co_return std::unexpected(sent.error().text);
  if (auto sent = co_await c.finish(); !sent) co_return std::unexpected(sent.error().text);
  auto head = co_await c.read_exact(8);
  if (!head) co_return std::unexpected(head.error().text);
  auto writer = store->begin_write(hash);
  if (!writer) {
    co_await c.close(kBlobMismatchCode, "could not store the blob");
    co_return std::unexpected(writer.error());
  }
  // Piece by piece into the store: memory stays at one frame whatever the size.
  for (std::uint64_t left = decode_u64(*head); left > 0;) {
    auto piece = co_await c.read_exact(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
    if (!piece) co_return std::unexpected(piece.error().text);
    if (auto written = writer->write(*piece); !written) {
      co_await c.close(kBlobMismatchCode, "could not store the blob");
      co_return std::unexpected(written.error());
    }
    left -= piece->size();
  }
  auto committed = writer->commit();
  if (!committed) {
    co_await c.close(kBlobMismatchCode, "content does not match its hash");
    co_return std::unexpected(committed.error());
  }
  co_await c.close(0, "done");
  co_return std::expected<void, std::string>{};
}

}  // namespace device_sync
