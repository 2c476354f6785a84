#pragma once
// The one HTTP/1.1 server of the program (connector, notice server, UI
// server): an accept loop on an I/O runtime of its own, keep-alive, request
// limits, event streams, and a Router that decides per request head. Routes
// see each request's peer address.
//
// Slow or hostile clients of other computers cannot crowd out this one's:
// every request head must arrive within the header timeout, each remote
// address may hold only a few connections (and all remote addresses together
// a bounded number), and while remote peers are not served beyond one answer
// their connection is closed right after it. Loopback peers never count
// against these bounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_types.hpp"

namespace net {

struct ServerLimits {
  std::size_t max_header_bytes = 8 * 1024;
  // From a connection's start, or a request's first byte, to its full head.
  std::chrono::milliseconds header_timeout{5'000};
  // A kept-alive connection waiting for its next request; also bounds the
  // reading of a body.
  std::chrono::milliseconds idle_timeout{120'000};
  std::size_t max_connections_per_remote = 16;
  std::size_t max_remote_connections = 256;
};

struct ServerOptions {
  Router router;
  // I/O threads, each with an event loop of its own that its connections
  // stay on; 0: one per core. Connections are accepted on the thread that
  // calls run().
  unsigned threads = 1;
  // Threads apart from the I/O threads on which body handlers (`with_body`,
  // `with_body_later`) run, so a slow handler holds up no other request's
  // reading or answering; 0: the handlers run on the I/O threads.
  unsigned handler_threads = 0;
  // With handler threads: how many `with_body` handlers may run on the I/O
  // threads at once (at most one fewer than there are I/O threads, so one is
  // always free for new connections); the others go to the handler threads.
  // A handler runs where its request was read only while its connection is
  // the only one on that thread, so no other connection waits for it. Such a
  // handler costs no hand-over between threads, each of which waits for a
  // core when the machine is busy.
  unsigned inline_handlers = 0;
  ServerLimits limits;
  // Whether a peer address is this computer; unset: is_loopback_ip.
  std::function<bool(std::string_view ip)> is_local;
  // Whether peers of other computers get more than one answer per
  // connection; unset: they do.
  std::function<bool()> remote_served;
  // Where the failure of a route that threw is reported; unset: the console.
  std::function<void(const std::string&)> report_error;
};

class HttpServer {
 public:
  // Binds `address` ("host:port", "[v6]:port"); the error text when that fails.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> bind(const std::string& address,
                                                                                    ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Accepts on the calling thread and serves on `threads` helpers until stop().
  void run();
  // Serves on threads of its own until stop().
  void start();
  // Stops accepting and closes open connections (streams included), giving
  // them up to two seconds to end; then run() returns. Idempotent, any thread.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
