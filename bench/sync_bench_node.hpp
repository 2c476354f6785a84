/*
 * Sets up a complete sync peer in one constructor: database and watch root first, then the blob
 * store, then the handler map built on both, and last the endpoint that takes that map. Peers
 * learn of each other through pair_with once both are constructed.
 */
#pragma once
// One device-sync node for the sync benchmarks: its own key, database,
// folder that syncs and blob store, on a loopback port, serving its manifest
// (or a handler of the benchmark's own) and its blobs.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "db/schema.hpp"
#include "db/files/watch_roots.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/blob_protocol.hpp"
#include "device_sync/manifest_server.hpp"
#include "device_sync/protocols.hpp"
#include "util/hash.hpp"

namespace bench {

struct SyncNode {
  explicit SyncNode(const std::filesystem::path& base,
                    std::optional<device_sync::ProtocolHandler> manifest = std::nullopt)
      : vault(base / "vault"), db_path((base / "memory.db").string()) {
    using namespace device_sync;
    // Also creates `base` itself, the parent directory of the database file opened next.
    std::filesystem::create_directories(vault);
    if (!db::init_database(db_path) || !db::add_watch_root(db_path, vault.string())) std::abort();
    std::filesystem::create_directories(base / "blobs");
    store = *BlobStore::open(base / "blobs");
    const auto seed = util::random_bytes(32);
    DeviceKey key{};
    std::copy(seed.begin(), seed.end(), key.begin());
    std::map<std::string, ProtocolHandler> handlers;
    // value_or evaluates its argument even when `manifest` is set, so `store` must be open by now
    // in both cases.
    handlers[std::string(kManifestProtocol)] = manifest.value_or(manifest_protocol(db_path, store));
    add_paired_blob_protocols(handlers, db_path, store);
    // Port 0 lets the system pick a free port, which pair_with reads back from the endpoint.
    endpoint = *Endpoint::bind(key, 0, std::move(handlers));
    id = node_id_text(endpoint->node_id());
  }
  ~SyncNode() { endpoint->shutdown(); }
  // One-way: writes `other` into this node's database alone, so mutual pairing takes a call on
  // each node.
  void pair_with(const SyncNode& other) {
    using namespace device_sync;
    const SocketAddress address(boost::asio::ip::make_address("127.0.0.1"), other.endpoint->port());
    if (!db::upsert_paired_device(db_path, other.id, "peer", std::nullopt,
                                  encode_peer_addresses({address}).direct_addresses))
      std::abort();
  }

  std::filesystem::path vault;
  std::string db_path;
  std::shared_ptr<device_sync::BlobStore> store;
  std::shared_ptr<device_sync::Endpoint> endpoint;
  std::string id;
};

}  // namespace bench
