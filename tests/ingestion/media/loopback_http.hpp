/*
 * Answers HTTP requests from a fixed table, one connection at a time: the constructor opens a
 * loopback listener and starts a thread that accepts, reads the request head, looks up its path,
 * replies and closes. The address from url() is usable as soon as the constructor returns, since
 * the listener and its port are ready by then. Destruction shuts the listener down, which ends the
 * blocked accept, and then joins the thread.
 */
#pragma once
// A tiny HTTP server on 127.0.0.1 for download tests: fixed answers by path,
// including one that breaks off in the middle of its body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace test_http {

struct Answer {
  int status = 200;
  std::string body;
  bool cut_short = false;  // announce the full length, send half, close
};

class Server {
 public:
  explicit Server(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The socket was bound to port 0, so the kernel picked a free port, which has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // The head may arrive in several pieces; reading goes on until its closing blank line, or
      // until the client hangs up.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const auto sp1 = request.find(' ');
      const auto sp2 = request.find(' ', sp1 + 1);
      // For "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so six characters from index 4 give
      // "/a.bin".
      const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      auto it = answers_.find(path);
      const Answer a = it == answers_.end() ? Answer{404, "not found"} : it->second;
      std::string response = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                             std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
      response += a.cut_short ? a.body.substr(0, a.body.size() / 2) : a.body;
      ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::map<std::string, Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_http
