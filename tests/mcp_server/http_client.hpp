/*
 * Opens loopback TCP connections, writes HTTP/1.1 requests by hand and parses what comes back. A
 * one-off request asks the server to close and collects bytes until it does, then splits head from
 * body. A stream keeps its socket open: received bytes gather in a raw buffer, complete chunks
 * move to a decoded buffer, and events are cut from there. Both paths share the helpers for
 * connecting, building, head parsing and chunk decoding. Each stream call works against a
 * deadline, so a silent server can't hang a test.
 */
#pragma once
// A small blocking HTTP/1.1 client over loopback for the connector tests:
// whole requests, and event streams read incrementally with a deadline.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mcp_test {

struct Reply {
  // Stays 0 when no complete head arrived, which tells a lost reply from any real HTTP status.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // The name must be given in lower case, as the map stores it; an absent header gives an empty
  // string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Sends one request (Connection: close) and reads the whole reply.
Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");

// A GET that stays open: events are read as they arrive.
class EventStream {
 public:
  // Returns once the head has arrived or five seconds have passed; in the latter case status()
  // stays 0. Throws if the connection can't be made.
  EventStream(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {});
  ~EventStream();
  int status() const { return status_; }
  const std::string& head() const { return head_; }
  // The next "event:"/"data:" pair within the deadline; nothing on time-out or close.
  std::optional<std::pair<std::string, std::string>> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the server ends the stream (connection closed).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int status_ = 0;
  std::string head_;
  std::string raw_;      // undecoded bytes after the head
  std::string decoded_;  // de-chunked body bytes
  // Set when a read finds the connection ended or failed; a local close() does not set it.
  bool closed_ = false;
};

}  // namespace mcp_test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace mcp_test {

namespace detail {

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // The socket is closed before throwing because no caller has received the descriptor yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

inline std::string build(const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                  bool close) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [n, v] : headers) {
    std::string lower;
    for (char c : n) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The test may send its own Host header, in any letter case; the default is added only when it
    // does not.
    if (lower == "host") has_host = true;
    req += n + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1\r\n";
  if (close) req += "Connection: close\r\n";
  // A POST states its length even when the body is empty, so the server knows not to wait for one.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return req;
}

inline void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a signal that would end the test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    // Gives up quietly; the caller notices through the missing or short reply.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Splits the head into status and lower-cased headers.
inline void parse_head(const std::string& head, int& status, std::map<std::string, std::string>& headers) {
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9 give
  // 200.
  status = std::stoi(first.substr(first.find(' ') + 1, 3));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The callers cut the head before its blank line, so the last header has no line end of its
    // own.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name;
      for (char c : line.substr(0, colon)) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      headers[name] = value;
    }
    pos = end + 2;
  }
}

// Decodes complete chunks from `raw` into `out`; true when the last chunk came.
inline bool dechunk(std::string& raw, std::string& out) {
  for (;;) {
    auto crlf = raw.find("\r\n");
    if (crlf == std::string::npos) return false;
    // The size is hexadecimal, and parsing stops at the first other character, so an extension
    // after a semicolon is ignored.
    std::size_t size = std::stoul(raw.substr(0, crlf), nullptr, 16);
    // The final chunk stays in raw, so later calls return true again without adding data.
    if (size == 0) return true;
    // Waits for the whole chunk and its line end. For "5\r\nhello\r\n" crlf is 1, so 1 + 2 + 5 + 2
    // = 10 bytes must be there; 5 go to out and all 10 leave raw.
    if (raw.size() < crlf + 2 + size + 2) return false;
    out += raw.substr(crlf + 2, size);
    raw.erase(0, crlf + 2 + size + 2);
  }
}

}  // namespace detail
using namespace detail;

inline Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  int fd = connect_to(port);
  send_all(fd, build(method, target, headers, body, true));
  std::string data;
  char buf[65536];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // The ten seconds apply to each wait, not to the whole reply; on time-out the bytes received
    // so far are still parsed.
    if (::poll(&pfd, 1, 10000) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Reply r;
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  parse_head(data.substr(0, end), r.status, r.headers);
  std::string rest = data.substr(end + 4);
  if (r.header("transfer-encoding") == "chunked") {
    dechunk(rest, r.body);
  } else {
    r.body = rest;
  }
  return r;
}

inline EventStream::EventStream(int port, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  fd_ = connect_to(port);
  send_all(fd_, build("GET", target, headers, "", false));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (raw_.find("\r\n\r\n") == std::string::npos)
    if (!fill(deadline)) break;
  auto end = raw_.find("\r\n\r\n");
  if (end == std::string::npos) return;
  head_ = raw_.substr(0, end);
  std::map<std::string, std::string> headers_out;
  parse_head(head_, status_, headers_out);
  raw_.erase(0, end + 4);
  if (headers_out["transfer-encoding"] != "chunked") {
    decoded_ = raw_;
    raw_.clear();
  }
}

inline EventStream::~EventStream() { close(); }

// Resetting the descriptor makes a second call harmless, which matters because the destructor
// calls this after any explicit close.
inline void EventStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Does at most one read and returns true only if bytes arrived. False means time-out, a failed
// wait or a closed connection; closed_ tells whether the server's end is gone.
inline bool EventStream::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left.count())) != 1) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero is an orderly close and a negative value an error; both end the stream.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  raw_.append(buf, static_cast<std::size_t>(n));
  // While the constructor still reads the head, head_ is empty and decoding must wait: the status
  // line is no chunk size, and parsing it as one would throw.
  if (!head_.empty()) dechunk(raw_, decoded_);
  return true;
}

inline std::optional<std::pair<std::string, std::string>> EventStream::next_event(std::chrono::milliseconds timeout) {
  // Fixed once, so keep-alives and partial events don't extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered data is used before the socket is read, so an event that has already arrived is
    // returned without waiting.
    dechunk(raw_, decoded_);
    for (;;) {
      // A blank line ends an event; a partly received one stays in decoded_ for the next round.
      auto end = decoded_.find("\n\n");
      if (end == std::string::npos) break;
      std::string block = decoded_.substr(0, end);
      decoded_.erase(0, end + 2);
      std::string name, data;
      std::size_t pos = 0;
      while (pos <= block.size()) {
        auto nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.starts_with("event: ")) name = line.substr(7);
        // Several data lines in one event are joined without a separator.
        if (line.starts_with("data: ")) data += line.substr(6);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      if (!name.empty()) return std::make_pair(name, data);  // keep-alive comments are skipped
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

inline bool EventStream::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // fill also returns false when it finds the connection closed, so closed_ is checked again to
  // tell that from a time-out. Events arriving meanwhile stay buffered for next_event.
  while (!closed_)
    if (!fill(deadline) && !closed_) return false;
  return true;
}

}  // namespace mcp_test
