#pragma once
// Helpers for tests that run endpoints on loopback.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_sync/endpoint.hpp"

namespace device_sync::testing {

inline NodeAddr loopback_addr(const Endpoint& endpoint) {
  return NodeAddr{endpoint.node_id(), {SocketAddress(asio::ip::make_address("127.0.0.1"), endpoint.port())}};
}

// Collects an endpoint's handler failures. They are reported once the peer
// has hung up, so seen() waits (up to 3 s) for the number expected.
class HandlerErrors {
 public:
  void attach(Endpoint& endpoint) {
    endpoint.set_error_sink([this](const std::string& e) {
      std::lock_guard lock(m_);
      errors_.push_back(e);
    });
  }
  std::vector<std::string> seen(std::size_t expected) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(m_);
        if (errors_.size() >= expected) return errors_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(m_);
    return errors_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> errors_;
};

}  // namespace device_sync::testing
