#pragma once
// The HTTP/1.1 server under the connector and the notice server: one thread
// that owns a multi-threaded I/O runtime, serving a Router with each request's
// peer address attached, until its shutdown signal fires.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mcp_server/http_types.hpp"

namespace mcp_server {

// A one-shot shutdown signal. Firing it, or dropping the sender unfired, ends
// the server.
class ShutdownChannel {
 public:
  void fire();
  // Runs `callback` when the signal fires (at once when it already has).
  void on_fire(std::function<void()> callback);

 private:
  std::mutex mutex_;
  bool fired_ = false;                 // guarded by mutex_
  std::function<void()> callback_;     // guarded by mutex_
};

class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownChannel> channel) : channel_(std::move(channel)) {}
  ~ShutdownSender() { channel_->fire(); }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  void send() { channel_->fire(); }

 private:
  std::shared_ptr<ShutdownChannel> channel_;
};

// Binds `bind_address` ("host:port", "[v6]:port") and serves until the
// signal. True when the server ran and ended, false when binding failed (the
// failure is printed and traced, and the running flag settled by a probe).
bool run_listener(const std::string& bind_address, Router router, std::shared_ptr<ShutdownChannel> shutdown);

// Body of every server thread: runs the listener, clears the running flag
// when the server ran, and ends.
void run_mcp_server_runtime(const std::string& bind_address, Router router, std::shared_ptr<ShutdownChannel> shutdown);

}  // namespace mcp_server
