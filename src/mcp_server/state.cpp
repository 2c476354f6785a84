/*
 * Holds the process-wide flags, the table of open event streams and the capped text maps that
 * requests share. The stream table is created on first use and then kept, and each container
 * guards itself with its own mutex. Notifications are turned into one JSON-RPC event and sent to
 * each stream in the table. Senders are dropped when they are replaced, evicted, fail during a
 * broadcast or are cleared.
 */
#include "mcp_server/state.hpp"

#include <algorithm>
#include <vector>

#include "platform/current_paths.hpp"
#include "util/json.hpp"
#include "util/mutex.hpp"

namespace mcp_server {

std::atomic<bool> NETWORK_ACCESS_ALLOWED{false};
std::atomic<bool> MCP_SERVER_RUNNING{false};

namespace {
util::Mutex g_sessions_mutex;
std::shared_ptr<SseSessions> g_sessions GUARDED_BY(g_sessions_mutex);
}  // namespace

// Returns a shared pointer, so the caller can go on using the table after the lock is released. It
// is null until sse_sessions() has run once.
std::shared_ptr<SseSessions> sse_sessions_if_created() {
  util::MutexLock lock(g_sessions_mutex);
  return g_sessions;
}

std::shared_ptr<SseSessions> sse_sessions() {
  util::MutexLock lock(g_sessions_mutex);
  if (!g_sessions) g_sessions = std::make_shared<SseSessions>();
  return g_sessions;
}

// The sender must not be null, as later calls use it without a check.
void SseSessions::insert(const std::string& id, std::shared_ptr<EventSender> sender) {
  std::vector<std::shared_ptr<EventSender>> dropped;  // closed outside the lock
  {
    util::MutexLock lock(mutex_);
    auto it = streams_.find(id);
    // Replacing an entry leaves the count unchanged, so the cap is not applied and no other stream
    // is closed.
    if (it != streams_.end()) {
      dropped.push_back(std::move(it->second));
      it->second = std::move(sender);
      return;
    }
    // Streams whose reader has gone are swept out only when the table is full, which keeps
    // ordinary inserts cheap.
    if (streams_.size() >= kMaxStreams) {
      for (auto i = streams_.begin(); i != streams_.end();) {
        if (i->second->channel()->reader_gone()) {
          dropped.push_back(std::move(i->second));
          i = streams_.erase(i);
        } else {
          ++i;
        }
      }
    }
    // Still full after the sweep, so each stream has a reader. The one with the oldest last
    // activity gives way: a 257th stream leaves 256 in the table.
    if (streams_.size() >= kMaxStreams) {
      auto oldest = std::min_element(streams_.begin(), streams_.end(), [](const auto& a, const auto& b) {
        return a.second->channel()->last_activity() < b.second->channel()->last_activity();
      });
      dropped.push_back(std::move(oldest->second));
      streams_.erase(oldest);
    }
    streams_.emplace(id, std::move(sender));
  }
}

bool SseSessions::contains(const std::string& id) const {
  util::MutexLock lock(mutex_);
  return streams_.contains(id);
}

// A failed send leaves the entry in place; it goes with a later broadcast, replacement or
// eviction.
bool SseSessions::send_to(const std::string& id, SseEvent event) {
  util::MutexLock lock(mutex_);
  auto it = streams_.find(id);
  return it != streams_.end() && it->second->send(std::move(event));
}

void SseSessions::broadcast(const SseEvent& event) {
  // Declared before the lock, so it is destroyed after the unlock and the senders are closed
  // outside it. The same order is used in clear().
  std::vector<std::shared_ptr<EventSender>> dropped;
  util::MutexLock lock(mutex_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second->send(event)) {
      ++it;
    } else {
      dropped.push_back(std::move(it->second));
      it = streams_.erase(it);
    }
  }
}

void SseSessions::clear() {
  std::map<std::string, std::shared_ptr<EventSender>> dropped;
  util::MutexLock lock(mutex_);
  dropped.swap(streams_);
}

std::size_t SseSessions::size() const {
  util::MutexLock lock(mutex_);
  return streams_.size();
}

std::optional<std::string> BoundedMap::get(const std::string& key) const {
  util::MutexLock lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> BoundedMap::put(const std::string& key, const std::string& value) {
  util::MutexLock lock(mutex_);
  std::optional<std::string> previous;
  // The old value is copied before put_locked overwrites it.
  if (auto it = map_.find(key); it != map_.end()) previous = it->second;
  put_locked(key, value);
  return previous;
}

// Eviction follows the order of first insertion; storing to an existing key does not renew its
// place. With a cap of 2, putting a, b, a again and then c removes a. The queue holds each key of
// the map once, because only new keys are appended.
void BoundedMap::put_locked(const std::string& key, const std::string& value) {
  auto [it, inserted] = map_.insert_or_assign(key, value);
  if (!inserted) return;
  order_.push_back(key);
  while (map_.size() > cap_ && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
}

bool BoundedMap::contains(const std::string& key) const {
  util::MutexLock lock(mutex_);
  return map_.contains(key);
}

std::size_t BoundedMap::size() const {
  util::MutexLock lock(mutex_);
  return map_.size();
}

std::string McpServerState::active_db_path() const { return platform::active_db_path_or(""); }
std::string McpServerState::active_vault_root() const { return platform::active_vault_root_or(""); }

void broadcast_notification(const std::string& method, const util::Json& params) {
  auto sessions = sse_sessions_if_created();
  if (!sessions) return;
  util::Json msg = util::Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  msg["params"] = params;
  // The message is serialized once, and the same event goes to every stream.
  sessions->broadcast(SseEvent{"message", util::dump_json(msg)});
}

}  // namespace mcp_server
