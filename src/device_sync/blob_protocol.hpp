#pragma once
// Blob transfer between paired devices, under its own protocol name
// (kBlobsProtocol) behind the paired-device gate.
//
// The dialler sends the 64 lower-case hex digits of the hash it wants, then
// finish. The server answers an 8-byte little-endian length, then the
// content streamed from its store, then finish; the dialler hashes while it
// writes into its own store, keeps the blob only when the hash matches, and
// closes with code 0 "done". A request that is not a blob hash is closed with
// code 3 "invalid blob hash", a blob the server does not hold complete with
// code 4 "blob not found"; a dialler whose received content does not match
// closes with code 5 "content does not match its hash" and keeps nothing.
#include <expected>
#include <memory>
#include <string>

#include "device_sync/blob_store.hpp"
#include "device_sync/endpoint.hpp"

namespace device_sync {

inline constexpr std::uint32_t kInvalidBlobHashCode = 3;
inline constexpr std::uint32_t kBlobNotFoundCode = 4;
inline constexpr std::uint32_t kBlobMismatchCode = 5;

// The blob store's own handler of the transfer protocol.
ProtocolHandler blob_transfer_protocol(std::shared_ptr<BlobStore> store);

// PairedBlobsProtocol: a device that is not paired is closed with code 1 "not
// a paired device" before a byte of its request is read, and the handler ends
// with "rejected blob-transfer request from unpaired device <id>"; a paired
// device's connection goes to `inner`, whose result is the gate's.
ProtocolHandler paired_blobs_protocol(std::string db_path, ProtocolHandler inner);

// The client of the running node's blob store: the store and the endpoint
// that fetches from peers. Copies share both.
struct BlobsClient {
  std::shared_ptr<BlobStore> store;
  std::shared_ptr<Endpoint> endpoint;
};

// Fetches one blob from one peer into the store, verified against its hash;
// nothing to do when the store already holds it complete. Runs on the
// endpoint's thread (a coroutine of the endpoint).
asio::awaitable<std::expected<void, std::string>> fetch_blob(Endpoint& endpoint, std::shared_ptr<BlobStore> store,
                                                             NodeAddr peer, BlobHash hash);

}  // namespace device_sync
