/*
 * Implements the lookups and ready-made responses that routes use on HTTP heads, and the checks on
 * peer addresses, queries and secrets. No function changes any state that outlives its call, so
 * they may run in any order. The views that the header and query lookups return point into the
 * caller's storage and hold only while that storage stays unchanged.
 */
#include "net/http_types.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "util/text.hpp"

namespace net {

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (util::equals_ascii_ci(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
  // An empty value passes, as there is no byte to refuse.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string> visible_header(const HttpHeaders& headers, std::string_view name) {
  auto v = headers.get(name);
  // A value with other bytes looks to the caller just like a missing header.
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse r{status, {}, std::move(body), nullptr, {}};
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  return r;
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  HttpResponse r{status, {}, std::move(body), nullptr, {}};
  r.headers.emplace_back("content-type", "application/json");
  return r;
}

HttpResponse HttpResponse::event_stream(std::shared_ptr<EventChannel> channel) {
  HttpResponse r{200, {}, {}, std::move(channel), {}};
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  return r;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (util::equals_ascii_ci(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool is_loopback_ip(std::string_view ip) {
  // inet_pton needs a terminating zero, which a view does not promise, hence the copy.
  std::string text(ip);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(buf, kLoopback6, 16) == 0;
  }
  return false;
}

bool peer_is_loopback(const std::optional<std::string>& peer_ip) { return peer_ip && is_loopback_ip(*peer_ip); }

std::optional<std::string_view> query_param(std::string_view query, std::string_view key) {
  for (;;) {
    const auto amp = query.find('&');
    // For the last piece amp is npos and substr takes the rest. With key "k", "a=1&k&k=x=y" passes
    // over "a=1" and the bare "k", then yields "x=y", as only the first "=" splits.
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the full length instead of returning at the first one; volatile
  // keeps the compiler from cutting the loop short.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace net
