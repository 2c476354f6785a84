#pragma once
// A small HTTPS server on loopback for the tests of the program's HTTPS
// client and its users: a certificate authority made by the openssl program,
// and answers by path that each test sets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/stall_deadline.hpp"
#include "support/test_support.hpp"
#include "util/mutex.hpp"

namespace test_support {

inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// A certificate authority and a server certificate for 127.0.0.1 and localhost.
inline TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  run_or_throw(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=feed-test-ca "
      "-keyout '" +
      d + "/ca.key' -out '" + c.ca_file.string() + "'");
  run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout '" +
               c.server_key.string() + "' -out '" + d + "/server.csr'");
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  run_or_throw("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + c.ca_file.string() + "' -CAkey '" + d +
               "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + c.server_cert.string() + "'");
  return c;
}

// One certificate authority and server certificate for the whole test
// process, made on first use in a folder removed at exit.
inline const TestCertificates& shared_test_certificates() {
  static const TempDir dir;
  static const TestCertificates certs = make_test_certificates(dir.path());
  return certs;
}

// One canned answer of the server.
struct HttpsAnswer {
  HttpsAnswer(int status_code = 200, std::string body_text = {}, std::string headers = {},
              std::chrono::milliseconds head_delay = {}, std::chrono::milliseconds body_delay = {})
      : status(status_code),
        body(std::move(body_text)),
        extra_headers(std::move(headers)),
        delay_before_head(head_delay),
        delay_inside_body(body_delay) {}
  int status;
  std::string body;
  std::string extra_headers;  // "Name: value\r\n" lines
  std::chrono::milliseconds delay_before_head;
  std::chrono::milliseconds delay_inside_body;  // sends half the body, waits, sends the rest
  bool announce_length = true;  // false: no Content-Length, the body ends when the connection does
  bool cut_short = false;       // sends half the body, then hangs up
};

// An HTTPS server on 127.0.0.1 that answers each path with its canned answer
// (404 for others) and records the request heads it receives.
class HttpsServer {
 public:
  explicit HttpsServer(const TestCertificates& certs) {
    // A client that hangs up mid-answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certs.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("https server: certificate");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("https server: listen");
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpsServer() {
    {
      util::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      util::MutexLock lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, HttpsAnswer answer) {
    util::MutexLock lock(mutex_);
    answers_[path] = std::move(answer);
  }
  std::vector<std::string> request_heads() const {
    util::MutexLock lock(mutex_);
    return heads_;
  }
  // True when one of the server's delays began during `a` and had run half
  // its limit when the client gave up: the client's time ran out in the
  // stall, not in the connect or the handshake before it.
  bool stalled_through(const TimedAttempt& a) const {
    util::MutexLock lock(mutex_);
    return std::ranges::any_of(stalls_, [&](auto began) { return a.covered_from(began); });
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        util::MutexLock lock(mutex_);
        if (stopping_) return;
      }
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      util::MutexLock lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  static bool write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // False when the server is stopping.
  bool pause(std::chrono::milliseconds d) {
    util::MutexLock lock(mutex_);
    if (d.count() > 0) stalls_.push_back(std::chrono::steady_clock::now());
    return !wake_.wait_for(lock, d, [this]() REQUIRES(mutex_) { return stopping_; });
  }
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string head;
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      HttpsAnswer a(404, "not found");
      {
        util::MutexLock lock(mutex_);
        heads_.push_back(head);
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      }
      if (pause(a.delay_before_head)) {
        const std::string length =
            a.announce_length ? "Content-Length: " + std::to_string(a.body.size()) + "\r\n" : std::string();
        const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n" +
                                a.extra_headers + length + "Connection: close\r\n\r\n";
        const bool split = a.delay_inside_body.count() > 0 || a.cut_short;
        const std::size_t half = split ? a.body.size() / 2 : a.body.size();
        if (write_all(ssl, out) && write_all(ssl, std::string_view(a.body).substr(0, half)) && !a.cut_short &&
            pause(a.delay_inside_body))
          write_all(ssl, std::string_view(a.body).substr(half));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable util::Mutex mutex_;
  std::condition_variable_any wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<std::string, HttpsAnswer> answers_ GUARDED_BY(mutex_);
  std::vector<std::string> heads_ GUARDED_BY(mutex_);
  std::vector<std::chrono::steady_clock::time_point> stalls_ GUARDED_BY(mutex_);  // when each delay began
  std::vector<std::thread> workers_ GUARDED_BY(mutex_);  // joined after the acceptor ends
};

}  // namespace test_support
