#pragma once
// The blob-transfer tests' node: the shared sync node serving the real blob
// protocol behind the gate, or a handler of the test's own.
#include <optional>
#include <string>

#include "support/sync_node.hpp"
#include "support/test_support.hpp"

namespace device_sync::testing {

using test_support::fill;
using test_support::HandlerErrors;
using test_support::loopback_addr;
using test_support::pattern;
using test_support::TempDir;

struct BlobNode : test_support::SyncNode {
  // `handler` replaces the real blob protocol (a peer that lies), under the
  // one-blob protocol name only unless `handler_serves_batch`.
  BlobNode(const TempDir& dir, const std::string& name, std::optional<ProtocolHandler> handler = std::nullopt,
           bool handler_serves_batch = false)
      : SyncNode(dir / name, setup(std::move(handler), handler_serves_batch)) {}

 private:
  static test_support::SyncNodeSetup setup(std::optional<ProtocolHandler> handler, bool handler_serves_batch) {
    test_support::SyncNodeSetup s;
    if (handler) {
      s.serve = [handler = *handler, handler_serves_batch](test_support::SyncHandlers& handlers,
                                                           const test_support::SyncNode& node) {
        handlers[std::string(kBlobsProtocol)] = paired_blobs_protocol(node.db_path, handler);
        if (handler_serves_batch) handlers[std::string(kBlobsBatchProtocol)] = handlers[std::string(kBlobsProtocol)];
      };
    }
    return s;
  }
};

}  // namespace device_sync::testing
