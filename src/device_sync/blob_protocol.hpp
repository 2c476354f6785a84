#pragma once
// Blob transfer between paired devices, under its own protocol names behind
// the paired-device gate.
//
// kBlobsProtocol, one blob per connection: the dialler sends the 64
// lower-case hex digits of the hash it wants, then finish. The server answers
// an 8-byte little-endian length, then the content streamed from its store,
// then finish; the dialler hashes while it writes into its own store, keeps
// the blob only when the hash matches, and closes with code 0 "done". A
// request that is not a blob hash is closed with code 3 "invalid blob hash",
// a blob the server does not hold complete with code 4 "blob not found"; a
// dialler whose received content does not match closes with code 5 "content
// does not match its hash" and keeps nothing.
//
// kBlobsBatchProtocol, blobs one after another on one connection (a pull
// fetches thousands; a TLS handshake each would cost more than most of
// them): the dialler sends requests of 64 hex digits, the server answers
// each in turn (the 8-byte length and the content), and the dialler ends
// with close code 0 "done" instead of finish. A dialler may send several
// requests before it reads their answers (small blobs), which then follow
// one another in the order asked. Every refusal and mismatch closes
// the connection with the codes above. A dialler offers it first and falls
// back to kBlobsProtocol for a device that does not serve it.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "device_sync/blob_store.hpp"
#include "device_sync/endpoint.hpp"

namespace device_sync {

inline constexpr std::string_view kBlobsBatchProtocol = "velmorant-drive/blobs/2";

inline constexpr std::uint32_t kBlobMismatchCode = 5;

// Registers the store's handler behind the gate under both protocol names.
void add_paired_blob_protocols(std::map<std::string, ProtocolHandler>& handlers, const std::string& db_path,
                               std::shared_ptr<BlobStore> store);

// The client of the running node's blob store: the store and the endpoint
// that fetches from peers. Copies share both.
struct BlobsClient {
  std::shared_ptr<BlobStore> store;
  std::shared_ptr<Endpoint> endpoint;
};

// Fetches blobs from one peer into the store, each verified against its
// hash; nothing to do for a blob the store already holds complete. The
// connection stays open from one fetch to the next (a failed fetch drops it)
// and ends with the fetcher. Each call runs on the endpoint's thread and
// blocks the caller: never call from that thread. One caller at a time.
// Blobs of at most this many bytes travel whole in one answer read.
inline constexpr std::uint64_t kSmallBlob = 64 * 1024;

class BlobFetcher {
 public:
  BlobFetcher(BlobsClient client, NodeAddr peer);
  BlobFetcher(const BlobFetcher&) = delete;
  BlobFetcher& operator=(const BlobFetcher&) = delete;
  ~BlobFetcher();

  // The transfer's failure text; "the device-sync endpoint is closed" when
  // the endpoint stopped first; after a timeout, that timeout's text. A blob the peer announces longer than
  // `declared_size` (when given) or than kMaxImportSize is refused before a
  // byte of it is stored, with close code 5.
  [[nodiscard]] std::expected<void, std::string> fetch(const BlobHash& hash,
                                                       std::optional<std::uint64_t> declared_size = std::nullopt);
  // The same transfer into `writer` (made with the same hash) instead of the
  // store, whether the store holds the blob or not: committed when the
  // content matches, else failed as fetch() fails.
  [[nodiscard]] std::expected<void, std::string> fetch_into(const BlobHash& hash,
                                                            std::optional<std::uint64_t> declared_size,
                                                            BlobWriter& writer);

  // Small blobs (each declared at most kSmallBlob) over the batch
  // connection with their requests sent together, so their answers follow
  // one another without a round trip each. The contents of the first of
  // them in order, as read (not verified: the caller checks each against its
  // hash and, when one does not match, closes the connection as fetch()
  // would); at a failure the list ends and the connection is dropped, and
  // the blobs from there on are left to fetch_into() one by one, which gives
  // each its own outcome. Empty for a device that serves one blob per
  // connection.
  [[nodiscard]] std::vector<std::string> fetch_small(std::span<const std::pair<BlobHash, std::uint64_t>> wanted);
  // Closes the connection, if one is open, with this code and reason.
  void close_connection(std::uint32_t code, std::string_view reason);

 private:
  asio::awaitable<std::vector<std::string>> fetch_small_on_endpoint(
      std::span<const std::pair<BlobHash, std::uint64_t>> wanted, std::optional<std::string>& failure);
  [[nodiscard]] std::expected<void, std::string> receive(const BlobHash& hash,
                                                         std::optional<std::uint64_t> declared_size, BlobWriter* into);
  asio::awaitable<std::expected<void, std::string>> fetch_on_endpoint(BlobHash hash, std::uint64_t limit,
                                                                      BlobWriter* into,
                                                                      std::optional<std::string>& small);
  asio::awaitable<std::expected<void, std::string>> open_connection();
  // Ends the connection when it stood idle so long the server may have
  // dropped it.
  asio::awaitable<void> close_if_idle();

  BlobsClient client_;
  NodeAddr peer_;
  std::shared_ptr<Connection> connection_;  // used on the endpoint's thread only
  std::chrono::steady_clock::time_point last_used_;  // when connection_ last carried a blob
  bool one_per_connection_ = false;         // the peer serves kBlobsProtocol only
  // Once the peer let a transfer time out, the fetches after it fail at once
  // with that text instead of each waiting as long again.
  std::optional<std::string> timed_out_;
};

// For tests: not for other modules.
inline constexpr std::uint32_t kInvalidBlobHashCode = 3;
inline constexpr std::uint32_t kBlobNotFoundCode = 4;

// The blob store's own handler of both transfer protocols (it answers by the
// connection's protocol name).
ProtocolHandler blob_transfer_protocol(std::shared_ptr<BlobStore> store);

// PairedBlobsProtocol: a device that is not paired is closed with code 1 "not
// a paired device" before a byte of its request is read, and the handler ends
// with "rejected blob-transfer request from unpaired device <id>"; a paired
// device's connection goes to `inner`, whose result is the gate's.
ProtocolHandler paired_blobs_protocol(std::string db_path, ProtocolHandler inner);

}  // namespace device_sync
