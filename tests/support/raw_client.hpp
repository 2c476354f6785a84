#pragma once
// A blocking client for tests of the HTTP servers: raw bytes over loopback
// from a chosen source address, read with a deadline, and whether the server
// closed the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class Client {
 public:
  // Connects from `from` to `to` (both IPv4, or both IPv6 without brackets).
  explicit Client(std::uint16_t port, const std::string& from = "127.0.0.1", const std::string& to = "127.0.0.1") {
    const bool v6 = to.find(':') != std::string::npos;
    sockaddr_storage src{}, dst{};
    socklen_t len = 0;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&src);
      auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
      s->sin6_family = d->sin6_family = AF_INET6;
      inet_pton(AF_INET6, from.c_str(), &s->sin6_addr);
      inet_pton(AF_INET6, to.c_str(), &d->sin6_addr);
      d->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&src);
      auto* d = reinterpret_cast<sockaddr_in*>(&dst);
      s->sin_family = d->sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &s->sin_addr);
      inet_pton(AF_INET, to.c_str(), &d->sin_addr);
      d->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    }
    fd_ = ::socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), len) != 0) ADD_FAILURE() << "bind " << from;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), len) != 0) ADD_FAILURE() << "connect " << to;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads until `until` shows up, the server closes, or the deadline passes.
  std::string read(const std::string& until = {}, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!closed_ && (until.empty() || received_.find(until) == std::string::npos)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }
  // True once the server has closed the connection, within the deadline.
  bool closed_by_server(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    read({}, within);
    return closed_;
  }
  void forget() { received_.clear(); }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// Opens `count` connections from `from` that send half a request head and
// then nothing; waits a moment and tells how many the server closed unanswered.
inline std::size_t open_half_sent(std::vector<std::unique_ptr<Client>>& clients, std::uint16_t port, std::size_t count,
                                  const std::string& from = "127.0.0.1", const std::string& to = "127.0.0.1") {
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(port, from, to));
    clients.back()->send("POST /mcp HTTP/1.1\r\nHost: 192.0.2.1\r\nX-Slow: ");
  }
  // Refusal comes right at accept; the pause lets every accept happen.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::size_t closed = 0;
  for (auto& c : clients)
    if (c->closed_by_server(std::chrono::milliseconds(10)) && c->read().empty()) ++closed;
  return closed;
}

}  // namespace test_support
