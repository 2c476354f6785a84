/*
 * Decides for an incoming request whether it passes, gets a JSON-RPC error reply or is handed on
 * because network access is off, and keeps the pairing code that such decisions rest on.
 * access_guard classifies the headers and the peer first; only when a code is required does it
 * check the failure counter, compare the code and record a miss. The code is cached under one
 * mutex and loaded on first use from a file or the credential store. The failure table has a mutex
 * of its own and is shared by the whole process.
 */
#include "mcp_server/access_guard.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include <fmt/format.h>

#include "mcp_server/state.hpp"
#include "platform/credential_store.hpp"
#include "platform/environment.hpp"
#include "platform/secure_file.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"

namespace mcp_server::pairing {

namespace {

constexpr std::string_view kPairingCodeEntry = "mcp-pairing-code";
constexpr std::string_view kPairingHeader = "X-Velmorant-Pairing-Code";
// The limit applies once the count has reached this number: the tenth failure still gets a 401,
// and the next attempt in the same window gets a 429.
constexpr std::uint32_t kMaxFailures = 10;
constexpr std::chrono::seconds kFailureWindow{60};
constexpr std::size_t kMaxTrackedAddresses = 10'000;

// 16 lower-case hex digits from 8 random bytes.
std::string make_pairing_code() { return util::to_hex(util::random_bytes(8)); }

std::string_view trim_ascii_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comparisons are case-sensitive, so the caller lower-cases the name first. inet_pton only
// tells whether the name is a literal address, and the parsed bytes are dropped: "127.example.com"
// fails both parses and is not local, whatever its first digits suggest. Sixteen bytes hold either
// address family.
bool is_loopback_name(const std::string& name) {
  if (name == "localhost") return true;
  if (name.size() > 9 && name.ends_with(".localhost")) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1)
    return is_loopback_ip(name);
  return false;
}

PairingFailures& global_failures() {
  static PairingFailures failures;
  return failures;
}

util::Mutex g_code_mutex;
// Empty until the first load. Later changes to the file or store go unnoticed until the cache is
// reset or the code is regenerated.
std::optional<std::string> g_code GUARDED_BY(g_code_mutex);  // MCP_PAIRING_CODE

// Writes a code file 0600 through a temporary sibling.
void write_code_file(const std::filesystem::path& path, const std::string& code, bool create_folders) {
  // A bare file name has no parent folder to create. Both results are dropped on purpose: when
  // saving fails, the caller still has a code to work with in memory.
  if (create_folders && path.has_parent_path() && !path.parent_path().empty())
    (void)platform::create_private_dirs(path.parent_path());
  (void)platform::write_file_synced(path, code, platform::FileMode::Private);
}

std::string load_from_file(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (content && util::is_valid_utf8(*content)) {
    // Trimming lets a file that was edited by hand end in a newline without the newline becoming
    // part of the code.
    std::string code(util::trim(*content));
    if (!code.empty()) return code;
  }
  std::string code = make_pairing_code();
  // Only a missing, blank or garbled file is replaced; a file that exists but
  // cannot be read (permissions, I/O error) keeps its code, and this process
  // works with a code of its own until it ends.
  if (content || content.error() == std::errc::no_such_file_or_directory) write_code_file(path, code, true);
  return code;
}

std::string load_from_store() {
  auto store = platform::credential_store();
  if (!store) return make_pairing_code();
  auto stored = store->get(kPairingCodeEntry);
  if (!stored) {
    // A locked keyring or a bus failure is not "no code": replacing the stored
    // code would lock out every paired agent. Use a code of this process only.
    return make_pairing_code();
  }
  // The outer value tells whether the lookup worked, the inner one whether an entry exists. Only a
  // lookup that worked and found nothing goes on to create an entry.
  if (*stored) return **stored;
  std::string code = make_pairing_code();
  auto created = store->create(kPairingCodeEntry, code);
  // The code handed back by the store wins over the one made here; the local one serves only when
  // creating the entry failed.
  return created ? *created : code;
}

// Whether a Host header value names this computer (localhost, a subdomain of
// localhost, a loopback address); an absent or unreadable Host counts as local.
bool host_is_local(const HttpHeaders& headers) {
  auto host = headers.get("host");
  if (!host || !is_visible_ascii(*host)) return true;
  std::string_view v = trim_ascii_ws(*host);
  std::string name;
  // Brackets mark an IPv6 address, whose own colons must not be taken for the port separator:
  // "[::1]:8080" gives "::1", while "localhost:3000" is cut at the colon and gives "localhost".
  if (v.starts_with('[')) {
    v.remove_prefix(1);
    name = std::string(v.substr(0, v.find(']')));
  } else {
    name = std::string(v.substr(0, v.find(':')));
  }
  return is_loopback_name(util::ascii_lower(name));
}

}  // namespace

// The order of the checks matters. An Origin header is judged first, for local peers too, and a
// listed origin only moves on to the later checks. A remote peer is then stopped while network
// access is off. A local peer passes only if Host is local as well: a loopback connection with
// Host "example.com" still needs the code.
GuardDecision classify_request(const HttpHeaders& headers, bool peer_loopback, bool network_access) {
  if (auto origin = headers.get("origin")) {
    if (!is_visible_ascii(*origin)) return GuardDecision::RefuseOrigin;
    auto allowed = platform::env_text("VELMORANT_MCP_ALLOWED_ORIGINS");
    if (!allowed) return GuardDecision::RefuseOrigin;
    const std::string_view wanted = trim_ascii_ws(*origin);
    bool match = false;
    std::string_view rest = *allowed;
    // Walks the comma-separated list. Without a further comma, substr takes the rest of the text,
    // so the last item is compared before the loop ends.
    for (;;) {
      auto comma = rest.find(',');
      std::string_view item = util::trim(rest.substr(0, comma));
      if (util::equals_ascii_ci(item, wanted)) {
        match = true;
        break;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!match) return GuardDecision::RefuseOrigin;
  }
  if (!peer_loopback && !network_access) return GuardDecision::NetworkAccessOff;
  if (peer_loopback && host_is_local(headers)) return GuardDecision::Allow;
  return GuardDecision::RequirePairingCode;
}

bool PairingFailures::is_rate_limited(const std::string& ip) {
  util::MutexLock lock(mutex_);
  auto it = entries_.find(ip);
  if (it == entries_.end()) return false;
  auto elapsed = clock_() - it->second.window_start;
  // A clock that steps back would give a negative age; it is treated as a window that has just
  // opened.
  if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = {};
  return elapsed <= kFailureWindow && it->second.count >= kMaxFailures;
}

void PairingFailures::record_failed_attempt(const std::string& ip) {
  util::MutexLock lock(mutex_);
  const auto now = clock_();
  auto expired = [&](const Entry& e) { return now - e.window_start > kFailureWindow; };
  // Room is needed only for a new address. Lapsed entries go first, and if that frees nothing the
  // whole table is emptied, running counts included, so it never holds more than
  // kMaxTrackedAddresses entries.
  if (entries_.size() >= kMaxTrackedAddresses && !entries_.contains(ip)) {
    std::erase_if(entries_, [&](const auto& kv) { return expired(kv.second); });
    if (entries_.size() >= kMaxTrackedAddresses) entries_.clear();
  }
  auto [it, inserted] = entries_.try_emplace(ip, Entry{now, 0});
  // The window starts at an address's first failure and does not slide. Failures at 0 and 59
  // seconds share a window with count 2; one at 61 seconds opens a new window with count 1.
  if (expired(it->second)) it->second = Entry{now, 0};
  ++it->second.count;
}

std::size_t PairingFailures::tracked() const {
  util::MutexLock lock(mutex_);
  return entries_.size();
}

bool is_rate_limited(const std::string& ip) { return global_failures().is_rate_limited(ip); }
void record_failed_attempt(const std::string& ip) { global_failures().record_failed_attempt(ip); }

namespace {

// Compares in time that depends only on the longer length; empty or longer
// than 256 bytes is false.
bool codes_match(std::string_view presented, std::string_view expected) {
  const std::size_t n = std::max(presented.size(), expected.size());
  // The upper bound keeps the copies below inside the 256-byte buffers.
  if (presented.empty() || n > 256) return false;
  // Both lower-cased into buffers of the longer length, so the comparison
  // takes the same time however far the two agree.
  char a[256] = {}, b[256] = {};
  for (std::size_t i = 0; i < presented.size(); ++i) a[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(presented[i])));
  for (std::size_t i = 0; i < expected.size(); ++i) b[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[i])));
  // The shorter code is padded with zero bytes, so "ab" against "ab12" fails on the last two
  // positions rather than returning early.
  return net::constant_time_equal(std::string_view(a, n), std::string_view(b, n));
}

bool verify_pairing_code(std::string_view presented) {
  // Returning here means that a request without a code does not trigger loading or creating one.
  if (presented.empty()) return false;
  return codes_match(presented, load_or_create_pairing_code());
}

HttpResponse guard_error_response(unsigned status, std::string_view reason, std::string message) {
  util::Json error = util::Json::object();
  error["code"] = status == 429 ? -32029 : -32001;
  error["message"] = std::move(message);
  error["data"] = {{"reason", std::string(reason)}};
  util::Json body = util::Json::object();
  body["jsonrpc"] = "2.0";
  body["error"] = std::move(error);
  // The guard works from the request head alone, so there is no request id to echo and the reply
  // carries null.
  body["id"] = nullptr;
  return HttpResponse::json(status, util::dump_json(body));
}

}  // namespace

GuardVerdict access_guard(const RequestHead& head) {
  const bool loopback = peer_is_loopback(head.peer_ip);
  const bool network = NETWORK_ACCESS_ALLOWED.load();
  switch (classify_request(head.headers, loopback, network)) {
    case GuardDecision::RefuseOrigin:
      return {GuardVerdict::Kind::Respond,
              guard_error_response(403, "browser_origin_refused",
                                   fmt::format("Requests from a web page are refused: MCP clients are not browsers. If "
                                               "you run a browser-based MCP client on purpose, add its origin to {}.",
                                               "VELMORANT_MCP_ALLOWED_ORIGINS"))};
    case GuardDecision::NetworkAccessOff:
      return {GuardVerdict::Kind::NetworkAccessOff, {}};
    case GuardDecision::Allow:
      return {GuardVerdict::Kind::Pass, {}};
    case GuardDecision::RequirePairingCode:
      break;
  }
  // Checked before the code is compared, so even the right code gets a 429 while the limit holds.
  // Such refused attempts are not recorded and do not add to the count.
  if (head.peer_ip && is_rate_limited(*head.peer_ip))
    return {GuardVerdict::Kind::Respond,
            guard_error_response(429, "rate_limited",
                                 fmt::format("Too many failed pairing-code attempts from this address — wait up to {} "
                                             "seconds and try again.",
                                             kFailureWindow.count()))};
  std::string presented;
  // The header takes precedence; the query parameter is read only when there is no usable header.
  if (auto header = visible_header(head.headers, kPairingHeader)) {
    presented = *header;
  } else if (head.query) {
    presented = std::string(net::query_param(*head.query, "pairing_code").value_or(""));
  }
  if (verify_pairing_code(presented)) return {GuardVerdict::Kind::Pass, {}};
  // A missing code counts as a failure just like a wrong one. A correct code does not clear
  // earlier failures.
  if (head.peer_ip) record_failed_attempt(*head.peer_ip);
  return {GuardVerdict::Kind::Respond,
          guard_error_response(401, "missing_or_invalid_pairing_code",
                               "Requests from another device must include a valid pairing code — send it as the "
                               "X-Velmorant-Pairing-Code header or a ?pairing_code= query param. Find the current code "
                               "in Velmorant Rozor's Setup page under LAN access.")};
}

std::string load_or_create_pairing_code() {
  // The lock is held across the first load so two first loads agree on one code.
  util::MutexLock lock(g_code_mutex);
  if (g_code) return *g_code;
  std::string code;
  if (auto file = platform::env_text("VELMORANT_PAIRING_CODE_FILE")) {
    code = load_from_file(*file);
  } else {
    code = load_from_store();
  }
  g_code = code;
  return code;
}

// Saves first and swaps the cached code afterwards. From the swap on, verify_pairing_code compares
// with the new code, even if saving it failed.
std::string regenerate_pairing_code() {
  std::string code = make_pairing_code();
  if (auto file = platform::env_text("VELMORANT_PAIRING_CODE_FILE")) {
    // Unlike the first load, this does not create missing parent folders.
    write_code_file(*file, code, false);
  } else if (auto store = platform::credential_store()) {
    (void)store->set(kPairingCodeEntry, code);
  }
  util::MutexLock lock(g_code_mutex);
  g_code = code;
  return code;
}

void reset_pairing_code_cache() {
  util::MutexLock lock(g_code_mutex);
  g_code.reset();
}

}  // namespace mcp_server::pairing
