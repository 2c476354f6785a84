#pragma once
// The access guard in front of the connector's routes, and the pairing code
// that callers from other computers must present. The guard decides each
// request on its own: refuse a web page's origin, hand other computers to the
// notice responder while network access is off, let this computer through,
// and let others through only with the pairing code, with failed attempts
// limited per address.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_server/state.hpp"
#include "net/http_types.hpp"
#include "util/mutex.hpp"

namespace mcp_server::pairing {

// What the guard makes of a request: pass it on, answer it, or hand it to the
// notice responder (network access off; the body is needed for that).
struct GuardVerdict {
  enum class Kind { Pass, Respond, NetworkAccessOff };
  Kind kind = Kind::Pass;
  HttpResponse response;
};
GuardVerdict access_guard(const RequestHead& head);

// The current code, loaded once: from the file named by
// VELMORANT_PAIRING_CODE_FILE, else the credential store entry; made when
// there is none. Never fails. The code is never written to any log.
std::string load_or_create_pairing_code();
std::string regenerate_pairing_code();

// For tests: not for other modules.
enum class GuardDecision { RefuseOrigin, NetworkAccessOff, Allow, RequirePairingCode };

GuardDecision classify_request(const HttpHeaders& headers, bool peer_is_loopback, bool network_access);

// Failed pairing-code attempts per address, in fixed 60-second windows.
class PairingFailures {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit PairingFailures(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}
  bool is_rate_limited(const std::string& ip);
  void record_failed_attempt(const std::string& ip);
  std::size_t tracked() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t count = 0;
  };
  Clock clock_;
  mutable util::Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

// The failed attempts of the whole process: one PairingFailures on the steady clock.
bool is_rate_limited(const std::string& ip);
void record_failed_attempt(const std::string& ip);

// Forgets the cached code (tests start each case from the stores).
void reset_pairing_code_cache();

}  // namespace mcp_server::pairing
