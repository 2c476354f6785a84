#pragma once
// The connector's shared state: process-wide flags and the session map of the
// event streams, and the per-start McpServerState every request works on.
#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "net/event_stream.hpp"
#include "net/http_types.hpp"
#include "platform/app_handle.hpp"
#include "util/json.hpp"
#include "util/mutex.hpp"

namespace mcp_server {

// The connector speaks HTTP through net/.
using net::BodyOutcome;
using net::EventChannel;
using net::EventSender;
using net::HttpHeaders;
using net::HttpResponse;
using net::is_loopback_ip;
using net::is_visible_ascii;
using net::peer_is_loopback;
using net::RequestHead;
using net::Routed;
using net::Router;
using net::SseEvent;
using net::visible_header;

inline constexpr std::string_view kServiceName = "Velmorant Rozor MCP Server";

// True while requests from other computers may be served (still only with
// the pairing code).
extern std::atomic<bool> NETWORK_ACCESS_ALLOWED;
// True while a connector serves the port: this process's own, or another
// instance found answering there.
extern std::atomic<bool> MCP_SERVER_RUNNING;

// Session id -> sending end of that session's event stream. Open streams are
// capped: a new stream beyond the cap closes streams whose client is gone,
// then the one idle longest.
class SseSessions {
 public:
  static constexpr std::size_t kMaxStreams = 256;

  // Puts a sender under `id`, replacing (and so ending) an earlier one.
  void insert(const std::string& id, std::shared_ptr<EventSender> sender);
  bool contains(const std::string& id) const;
  // Sends one event to the stream of `id`; false when there is none or the
  // send failed (the stream is gone).
  bool send_to(const std::string& id, SseEvent event);
  // Sends to every stream, removing those whose send fails.
  void broadcast(const SseEvent& event);
  void clear();
  std::size_t size() const;

 private:
  mutable util::Mutex mutex_;
  std::map<std::string, std::shared_ptr<EventSender>> streams_ GUARDED_BY(mutex_);
};

// The one table of event streams in the process, created at the first
// connector start: sse_sessions() creates it when needed, the other answers
// nothing until then.
std::shared_ptr<SseSessions> sse_sessions_if_created();
std::shared_ptr<SseSessions> sse_sessions();

// A text-to-text map that forgets its oldest keys beyond a cap, so a client
// that initializes again and again cannot grow it without bound.
class BoundedMap {
 public:
  static constexpr std::size_t kDefaultCap = 10'000;
  explicit BoundedMap(std::size_t cap = kDefaultCap) : cap_(cap) {}
  std::optional<std::string> get(const std::string& key) const;
  // Stores `value`; returns the value it replaced, if any.
  std::optional<std::string> put(const std::string& key, const std::string& value);
  bool contains(const std::string& key) const;
  std::size_t size() const;
  // Runs `fn(previous)` and stores under one lock hold (the drift trace of an
  // identity change is written while the entry is held).
  template <typename Fn>
  void update(const std::string& key, const std::string& value, Fn&& fn) {
    util::MutexLock lock(mutex_);
    auto it = map_.find(key);
    fn(it == map_.end() ? std::optional<std::string>() : std::optional<std::string>(it->second));
    put_locked(key, value);
  }

 private:
  void put_locked(const std::string& key, const std::string& value) REQUIRES(mutex_);
  std::size_t cap_;
  mutable util::Mutex mutex_;
  std::unordered_map<std::string, std::string> map_ GUARDED_BY(mutex_);
  std::deque<std::string> order_ GUARDED_BY(mutex_);
};

struct McpServerState {
  platform::AppHandlePtr app_handle;
  std::shared_ptr<SseSessions> sse_sessions;
  std::shared_ptr<BoundedMap> streamable_sessions = std::make_shared<BoundedMap>();  // id -> ""
  std::shared_ptr<BoundedMap> session_agents = std::make_shared<BoundedMap>();
  std::shared_ptr<BoundedMap> client_agents = std::make_shared<BoundedMap>();

  // The current paths (platform/current_paths.hpp), which the connector's
  // start sets; empty before any were set.
  std::string active_db_path() const;
  std::string active_vault_root() const;
  const platform::AppHandle* app() const { return app_handle.get(); }
};

// Sends {"jsonrpc":"2.0","method":..,"params":..} as event "message" to every
// open session stream. Never fails; does nothing before the first start.
void broadcast_notification(const std::string& method, const util::Json& params);

}  // namespace mcp_server
