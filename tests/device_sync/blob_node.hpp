#pragma once
// A blob-transfer node for tests: its own key, database, blob store and
// endpoint on loopback, serving the real blob protocol behind the gate (or a
// handler of the test's own).
#include <gtest/gtest.h>

#include <filesystem>

#include "db/schema.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/blob_protocol.hpp"
#include "device_sync/endpoint_support.hpp"
#include "device_sync/protocols.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"

namespace device_sync::testing {

namespace fs = std::filesystem;
using test_support::TempDir;

// Fills `out` with bytes that differ from piece to piece.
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

struct BlobNode {
  // `handler` replaces the real blob protocol (a peer that lies), under the
  // one-blob protocol name only unless `handler_serves_batch`.
  BlobNode(const TempDir& dir, const std::string& name, std::optional<ProtocolHandler> handler = std::nullopt,
           bool handler_serves_batch = false)
      : db_path((dir / name / "memory.db").string()) {
    fs::create_directories(blob_store_folder(db_path));
    EXPECT_TRUE(db::init_database(db_path).has_value());
    store = *BlobStore::open(blob_store_folder(db_path));
    const auto bytes = util::random_bytes(32);
    DeviceKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    std::map<std::string, ProtocolHandler> handlers;
    if (!handler) {
      add_paired_blob_protocols(handlers, db_path, store);
    } else {
      handlers[std::string(kBlobsProtocol)] = paired_blobs_protocol(db_path, *handler);
      if (handler_serves_batch) handlers[std::string(kBlobsBatchProtocol)] = handlers[std::string(kBlobsProtocol)];
    }
    auto bound = Endpoint::bind(key, 0, std::move(handlers));
    EXPECT_TRUE(bound.has_value()) << bound.error();
    endpoint = *bound;
    errors.attach(*endpoint);
  }
  ~BlobNode() { endpoint->shutdown(); }

  std::string id() const { return node_id_text(endpoint->node_id()); }
  NodeAddr addr() const { return loopback_addr(*endpoint); }
  BlobsClient client() const { return BlobsClient{store, endpoint}; }
  void admit(const BlobNode& other) const {
    ASSERT_TRUE(db::upsert_paired_device(db_path, other.id(), std::nullopt, std::nullopt, std::nullopt));
  }
  BlobHash add(std::string_view content) const {
    auto writer = store->begin_write(std::nullopt);
    EXPECT_TRUE(writer->write(content).has_value());
    return *writer->commit();
  }

  std::string db_path;
  std::shared_ptr<BlobStore> store;
  std::shared_ptr<Endpoint> endpoint;
  HandlerErrors errors;
};

}  // namespace device_sync::testing
