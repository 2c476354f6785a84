#pragma once
// HTTP as the servers' routes see it, kept free of the server library:
// request heads, responses and event streams. The server (http_server.hpp)
// turns them into bytes on the wire.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/event_stream.hpp"

namespace net {

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when every byte is a tab or lies in 0x20..0x7E: what a header value
// must be before a route reads it as text.
bool is_visible_ascii(std::string_view value);

// A header's value when present and made of visible ASCII (tab allowed).
std::optional<std::string> visible_header(const HttpHeaders& headers, std::string_view name);

struct RequestHead {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;
  std::optional<std::string> query;  // the part after "?", when there is one
  HttpHeaders headers;
  // The peer's IP address text without the port; nothing when unknown.
  std::optional<std::string> peer_ip;
};

// How an event stream is put on the wire.
struct StreamStyle {
  // Chunked transfer; otherwise the stream ends with the connection.
  bool chunked = true;
  std::string opening;               // written once, right after the head
  std::string keep_alive = ":\n\n";  // written after 15 s without an event
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set for an event-stream response: the server streams the channel's
  // events until it ends or the client goes away.
  std::shared_ptr<EventChannel> stream;
  StreamStyle stream_style;

  static HttpResponse empty(unsigned status) { return HttpResponse{status, {}, {}, nullptr, {}}; }
  static HttpResponse text(unsigned status, std::string body);
  static HttpResponse json(unsigned status, std::string body);
  static HttpResponse event_stream(std::shared_ptr<EventChannel> channel);
  HttpResponse& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  std::optional<std::string_view> header(std::string_view name) const;
};

// How the body of a request turned out.
struct BodyOutcome {
  enum class State { Complete, TooLarge, Failed };
  State state = State::Complete;
  std::string body;
};

// Hands a response back to the server; callable once, from any thread.
using Reply = std::function<void(HttpResponse)>;

// What a router decides once the head is read: answer at once (the body, if
// any, is left unread and the connection closed), or read the body up to
// `body_limit` bytes and answer with `with_body` (on the server's thread) or
// `with_body_later` (which may reply from another thread when its work is done).
struct Routed {
  std::optional<HttpResponse> response;
  std::size_t body_limit = 0;
  std::function<HttpResponse(BodyOutcome)> with_body;
  std::function<void(BodyOutcome, Reply)> with_body_later;

  static Routed respond(HttpResponse r) { return Routed{std::move(r), 0, nullptr, nullptr}; }
  static Routed read_body(std::size_t limit, std::function<HttpResponse(BodyOutcome)> then) {
    return Routed{std::nullopt, limit, std::move(then), nullptr};
  }
  static Routed read_body_later(std::size_t limit, std::function<void(BodyOutcome, Reply)> then) {
    return Routed{std::nullopt, limit, nullptr, std::move(then)};
  }
};

using Router = std::function<Routed(const RequestHead&)>;

// IPv4 with first octet 127, or IPv6 ::1 exactly; an IPv4-mapped IPv6 address
// and an unknown peer are not loopback.
bool is_loopback_ip(std::string_view ip);
bool peer_is_loopback(const std::optional<std::string>& peer_ip);

// The value of the first "key=" parameter of a query, as written (no
// decoding); a piece without "=" is no parameter and is passed over.
std::optional<std::string_view> query_param(std::string_view query, std::string_view key);

// Compares secrets in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace net
