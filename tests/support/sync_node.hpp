#pragma once
// One device-sync node for tests and benchmarks: its own key, database and
// blob store (and, when asked, a folder that syncs), an endpoint on a
// loopback port serving the protocols it is built with, and the failures its
// handlers report. Free of the test framework so that benchmarks use it too;
// a node that cannot be built throws.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/schema.hpp"
#include "db/files/watch_roots.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/blob_protocol.hpp"
#include "device_sync/endpoint.hpp"
#include "device_sync/manifest_server.hpp"
#include "device_sync/protocols.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"

namespace test_support {

inline device_sync::DeviceKey random_device_key() {
  const auto bytes = util::random_bytes(32);
  device_sync::DeviceKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

inline device_sync::NodeAddr loopback_addr(const device_sync::Endpoint& endpoint) {
  return device_sync::NodeAddr{
      endpoint.node_id(), {device_sync::SocketAddress(boost::asio::ip::make_address("127.0.0.1"), endpoint.port())}};
}

// Fills `out` with bytes that differ from piece to piece (xorshift from `state`).
inline void fill(std::span<std::uint8_t> out, std::uint32_t& state) {
  for (auto& b : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::uint8_t>(state);
  }
}

inline std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  fill(std::span(reinterpret_cast<std::uint8_t*>(out.data()), size), seed);
  return out;
}

// Collects an endpoint's handler failures. They are reported once the peer
// has hung up, so seen() waits (up to 3 s) for the number expected.
class HandlerErrors {
 public:
  void attach(device_sync::Endpoint& endpoint) {
    endpoint.set_error_sink([this](const std::string& e) {
      util::MutexLock lock(m_);
      errors_.push_back(e);
    });
  }
  std::vector<std::string> seen(std::size_t expected) {
    for (int i = 0; i < 300; ++i) {
      {
        util::MutexLock lock(m_);
        if (errors_.size() >= expected) return errors_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    util::MutexLock lock(m_);
    return errors_;
  }

 private:
  util::Mutex m_;
  std::vector<std::string> errors_ GUARDED_BY(m_);
};

class SyncNode;
using SyncHandlers = std::map<std::string, device_sync::ProtocolHandler>;

struct SyncNodeSetup {
  // `<base>/vault`, made and registered as the watch root the manifest lists.
  bool vault = false;
  // Adds the protocols the node serves, once its database and store exist.
  // The default serves its blobs to paired devices.
  std::function<void(SyncHandlers&, const SyncNode&)> serve;
};

// The node serves its blobs to paired devices.
void serve_blobs(SyncHandlers& handlers, const SyncNode& node);
// And its manifest, through `manifest` instead when given.
std::function<void(SyncHandlers&, const SyncNode&)> serve_manifest_and_blobs(
    std::optional<device_sync::ProtocolHandler> manifest = std::nullopt);

// A device with a folder that syncs, serving its manifest (through
// `manifest` instead when given) and its blobs.
SyncNodeSetup syncing_folder(std::optional<device_sync::ProtocolHandler> manifest = std::nullopt);

class SyncNode {
 public:
  // The database is `<base>/memory.db`, the blob store beside it.
  explicit SyncNode(const std::filesystem::path& base, SyncNodeSetup setup = {})
      : db_path((base / "memory.db").string()) {
    std::filesystem::create_directories(base);
    if (!db::init_database(db_path)) throw std::runtime_error("sync node: database at " + db_path);
    if (setup.vault) {
      vault = base / "vault";
      std::filesystem::create_directories(vault);
      if (!db::add_watch_root(db_path, vault.string())) throw std::runtime_error("sync node: watch root");
    }
    std::filesystem::create_directories(device_sync::blob_store_folder(db_path));
    auto opened = device_sync::BlobStore::open(device_sync::blob_store_folder(db_path));
    if (!opened) throw std::runtime_error("sync node: blob store: " + opened.error());
    store = *opened;
    SyncHandlers handlers;
    if (setup.serve) {
      setup.serve(handlers, *this);
    } else {
      serve_blobs(handlers, *this);
    }
    auto bound = device_sync::Endpoint::bind(random_device_key(), 0, std::move(handlers));
    if (!bound) throw std::runtime_error("sync node: endpoint: " + bound.error());
    endpoint = *bound;
    errors.attach(*endpoint);
  }
  ~SyncNode() { endpoint->shutdown(); }
  SyncNode(const SyncNode&) = delete;
  SyncNode& operator=(const SyncNode&) = delete;

  std::string id() const { return device_sync::node_id_text(endpoint->node_id()); }
  device_sync::NodeAddr addr() const { return loopback_addr(*endpoint); }
  device_sync::BlobsClient client() const { return device_sync::BlobsClient{store, endpoint}; }
  // `other` as a paired device of this one, named "peer", reached at its loopback address.
  void pair_with(const SyncNode& other) const {
    const auto stored = device_sync::encode_peer_addresses({*other.addr().direct_addresses.begin()});
    if (!db::upsert_paired_device(db_path, other.id(), "peer", std::nullopt, stored.direct_addresses))
      throw std::runtime_error("sync node: pairing");
  }
  // `other` as a paired device of this one, with no name or address.
  void admit(const SyncNode& other) const {
    if (!db::upsert_paired_device(db_path, other.id(), std::nullopt, std::nullopt, std::nullopt))
      throw std::runtime_error("sync node: pairing");
  }
  device_sync::BlobHash add(std::string_view content) const {
    auto writer = store->begin_write(std::nullopt);
    if (!writer || !writer->write(content)) throw std::runtime_error("sync node: blob write");
    auto hash = writer->commit();
    if (!hash) throw std::runtime_error("sync node: blob commit");
    return *hash;
  }

  std::filesystem::path vault;  // empty unless asked for
  std::string db_path;
  std::shared_ptr<device_sync::BlobStore> store;
  std::shared_ptr<device_sync::Endpoint> endpoint;
  HandlerErrors errors;
};

inline void serve_blobs(SyncHandlers& handlers, const SyncNode& node) {
  device_sync::add_paired_blob_protocols(handlers, node.db_path, node.store);
}

inline std::function<void(SyncHandlers&, const SyncNode&)> serve_manifest_and_blobs(
    std::optional<device_sync::ProtocolHandler> manifest) {
  return [manifest](SyncHandlers& handlers, const SyncNode& node) {
    handlers[std::string(device_sync::kManifestProtocol)] =
        manifest.value_or(device_sync::manifest_protocol(node.db_path, node.store));
    serve_blobs(handlers, node);
  };
}

inline SyncNodeSetup syncing_folder(std::optional<device_sync::ProtocolHandler> manifest) {
  return SyncNodeSetup{.vault = true, .serve = serve_manifest_and_blobs(std::move(manifest))};
}

}  // namespace test_support
