/*
 * Runs the connector's HTTP server on a thread of its own, or a notice server in its place, and
 * routes each request. A start stops the notice server, checks for retirement and for a server
 * already answering, claims the running flag, then spawns a thread that binds and serves. That
 * thread ends when its shutdown channel fires, which happens on an explicit send or when the
 * handle is dropped. Requests pass the health route, then the access guard, then the transport
 * routes, where POST bodies go to the JSON-RPC dispatcher. The running flag is shared by both
 * server kinds, so the order of stopping, checking and claiming matters.
 */
#include "mcp_server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "mcp_server/access_guard.hpp"
#include "mcp_server/agent_identity.hpp"
#include "mcp_server/dispatcher.hpp"
#include "mcp_server/notice_responder.hpp"
#include "mcp_server/trace_log.hpp"
#include "net/http_server.hpp"
#include "platform/current_paths.hpp"
#include "util/build_info.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace mcp_server {

namespace {

// A one-shot shutdown signal. Firing it, or dropping the sender unfired, ends
// the server.
class ShutdownChannel {
 public:
  // Moves the callback out under the lock and runs it after the lock is released, so a slow stop
  // does not block on_fire on another thread. A second call finds fired_ set and does nothing,
  // which lets send() be followed by the destructor's own fire().
  void fire() {
    std::function<void()> cb;
    {
      util::MutexLock lock(mutex_);
      if (fired_) return;
      fired_ = true;
      cb = std::move(callback_);
    }
    if (cb) cb();
  }
  // Runs `callback` when the signal fires (at once when it already has).
  void on_fire(std::function<void()> callback) {
    {
      util::MutexLock lock(mutex_);
      if (!fired_) {
        // Only the latest callback is kept; an earlier one is dropped without being run.
        callback_ = std::move(callback);
        return;
      }
    }
    // Reached only when the signal came first, for instance while the server was still binding.
    // The callback then runs on the caller's thread, so the signal is not lost.
    callback();
  }

 private:
  util::Mutex mutex_;
  bool fired_ GUARDED_BY(mutex_) = false;
  std::function<void()> callback_ GUARDED_BY(mutex_);
};

// Owning end of the channel. It cannot be copied, because the destruction of a copy would fire the
// signal while the original was still in use.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownChannel> channel) : channel_(std::move(channel)) {}
  ~ShutdownSender() { channel_->fire(); }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  void send() { channel_->fire(); }

 private:
  std::shared_ptr<ShutdownChannel> channel_;
};

// A running thread and the means to end it. The thread must be joined before the handle is
// destroyed, since destroying a joinable std::thread terminates the process; stop_handle does
// this.
struct ServerHandle {
  std::thread thread;
  std::unique_ptr<ShutdownSender> shutdown;
};

// The connector and the notice server each have a slot with its own mutex. No function here holds
// both mutexes at once, so there is no lock order to keep.
util::Mutex g_server_mutex;
std::optional<ServerHandle> g_server GUARDED_BY(g_server_mutex);  // MCP_SERVER_HANDLE
util::Mutex g_notice_mutex;
std::optional<ServerHandle> g_notice GUARDED_BY(g_notice_mutex);  // NOTICE_SERVER_HANDLE

// Signals first and joins second; the other way round the join would wait for a server nobody had
// told to stop. Call it on a handle already taken out of its global slot, with no slot mutex held,
// because the join lasts until the server has wound down.
void stop_handle(std::optional<ServerHandle>& handle) {
  if (!handle) return;
  handle->shutdown->send();
  if (handle->thread.joinable()) handle->thread.join();
}

void log_both(std::string_view text) {
  util::console::out(text);
  append_debug_log(text);
}

// Body of every server thread (connector and notice server): binds and serves
// until the signal, then clears the running flag. A failed bind is printed and
// traced, and the running flag settled by a probe.
void run_mcp_server_runtime(const std::string& bind_address, Router router, std::shared_ptr<ShutdownChannel> shutdown) {
  auto bound = net::HttpServer::bind(bind_address, connector_server_options(std::move(router)));
  if (!bound) {
    const std::string text = fmt::format("Failed to bind TCP listener to {}: {}", bind_address, bound.error());
    util::console::err(text);
    append_debug_log(text);
    // The port may be taken by an instance that came up after start_server made its own probe. If
    // a healthy server answers there the flag stays true, otherwise it is cleared so that a later
    // start can try again.
    if (probe_existing_server(bind_address)) {
      MCP_SERVER_RUNNING.store(true);
      util::console::out(fmt::format("Port {} is already in use by another Velmorant MCP instance. Reusing.", bind_address));
    } else {
      MCP_SERVER_RUNNING.store(false);
    }
    return;
  }
  log_both(fmt::format("MCP Server listening on {} - Legacy SSE (/sse) + Streamable HTTP (/mcp)", bind_address));
  // Ownership is shared with the stop callback, which runs on the stopping thread and may still be
  // inside stop() when run() returns here.
  std::shared_ptr<net::HttpServer> server = std::move(*bound);
  shutdown->on_fire([server] { server->stop(); });
  server->run();
  // Replaces the stop callback, which still holds a reference to the server if the signal never
  // fired. Without this the server object would live on until the channel itself went away.
  shutdown->on_fire([] {});
  MCP_SERVER_RUNNING.store(false);
}

// Starts a server thread; the error text when the system refuses the thread.
[[nodiscard]] std::expected<ServerHandle, std::string> spawn_server(const std::string& bind_address, Router router) {
  // The channel is shared by the thread and the sender, so either may outlive the other.
  auto channel = std::make_shared<ShutdownChannel>();
  ServerHandle handle;
  try {
    handle.thread = std::thread(run_mcp_server_runtime, bind_address, std::move(router), channel);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The sender is made only once the thread exists. From here on, dropping the handle's sender
  // tells that thread to stop.
  handle.shutdown = std::make_unique<ShutdownSender>(channel);
  return handle;
}

// Value of one hex digit in either case, or -1 for any other character, which form_decode uses to
// tell a real escape from a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes plus signs to spaces and %XX to one byte, so "a+b%21" becomes "a b!". A percent sign
// without two hex digits after it is kept as it stands: "50%" and "%zz" come out unchanged. The
// result may hold any byte, including ones that are not valid UTF-8.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The position of the first invalid UTF-8 sequence, as "invalid utf-8
// sequence of 1 bytes from index N" (or "incomplete ..." at the end).
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Number of continuation bytes the lead byte calls for: 0x41 needs 0, 0xC3 needs 1, 0xE2 needs
    // 2, 0xF0 needs 3. The value 99 marks a byte that cannot start a sequence, such as a lone
    // 0x80.
    std::size_t need = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 99;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and lead bytes above 0xF4 would go
    // beyond U+10FFFF.
    if (need == 99 || (c >= 0xC0 && c <= 0xC1) || c > 0xF4)
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    std::size_t j = 1;
    // The count j grows with each good byte, so it gives the length of the bad prefix. For E2 82
    // 41 the byte at j = 2 fails and the text says 2 bytes; for E2 82 at the end of the input the
    // sequence is reported as incomplete.
    for (; j <= need; ++j) {
      if (i + j >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", j, i);
    }
    // Catches sequences whose bytes have the right shape but encode a forbidden value, such as the
    // surrogate ED A0 80.
    if (need > 0) {
      std::string_view seq = s.substr(i, need + 1);
      if (!util::is_valid_utf8(seq)) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

HttpResponse with_cors(HttpResponse r) {
  r.with_header("access-control-allow-origin", "*");
  r.with_header("vary", "origin, access-control-request-method, access-control-request-headers");
  return r;
}

// The session_id of a POST's query (form-decoded); an error text when the
// query cannot be read (session_id given twice).
std::expected<std::optional<std::string>, std::string> read_message_query(const std::optional<std::string>& query) {
  std::optional<std::string> session_id;
  // No query at all is not an error: the caller gets an empty optional and the message is handled
  // without a session from the URL.
  if (!query) return session_id;
  std::string_view rest = *query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    // Empty pieces, as in "a=1&&b=2", are skipped. A key without an equals sign gets an empty
    // value, so a bare "session_id" yields an empty string and not an absent id.
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string key = form_decode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      if (key == "session_id") {
        if (session_id) return std::unexpected(std::string("duplicate field `session_id`"));
        session_id = std::move(value);
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return session_id;
}

// Shared by every POST route. The body is read first, up to kMaxRequestBody, and the checks then
// run in a fixed order: body outcome, query, UTF-8. The first one that fails decides the reply,
// 413 for an oversized body and 400 for the others. The closure holds its own copy of the head and
// a reference to the state, so both last until the body has arrived.
Routed message_route(std::shared_ptr<McpServerState> state, const RequestHead& head) {
  return Routed::read_body(kMaxRequestBody, [state, head](BodyOutcome body) {
    if (body.state == BodyOutcome::State::TooLarge)
      return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
    if (body.state == BodyOutcome::State::Failed)
      return HttpResponse::text(400, "Failed to buffer the request body: connection error");
    auto query = read_message_query(head.query);
    if (!query) return HttpResponse::text(400, "Failed to deserialize query string: " + query.error());
    if (auto bad = utf8_error(body.body)) return HttpResponse::text(400, "Request body didn't contain valid UTF-8: " + *bad);
    // Copies only the shared pointers, so the handler still works on the same session maps as all
    // other requests.
    McpServerState copy = *state;
    return handle_jsonrpc_message(copy, head.headers, body.body, *query, head.peer_ip);
  });
}

}  // namespace

net::ServerOptions connector_server_options(Router router) {
  net::ServerOptions options;
  options.router = std::move(router);
  // hardware_concurrency may return 0 when the count is unknown; it is then taken as one core.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Tool calls may wait on the database or the disk. A call runs on the I/O
  // thread that read it while its connection has that thread to itself,
  // which spares two hand-overs between threads per call (each a wait for a
  // core on a busy machine); otherwise on threads apart, so that cheap calls
  // and health checks are answered while slow calls wait. Two threads a core,
  // as calls that wait on the disk leave their core to others meanwhile.
  options.threads = std::clamp(2 * cores, 4u, 32u);
  options.inline_handlers = options.threads - 1;
  options.handler_threads = options.threads;
  // Other computers get only the notice while network access is off.
  options.remote_served = [] { return NETWORK_ACCESS_ALLOWED.load(); };
  options.report_error = [](const std::string& text) {
    util::console::err(text);
    append_debug_log(text);
  };
  return options;
}

namespace {

// Callers on this computer also learn the version and the network setting; others get just the
// status and service name. probe_existing_server searches the reply for the status pair as literal
// text, so a change to that key, its value or the JSON spacing must be made in both places.
HttpResponse health_handler(const std::optional<std::string>& peer_ip) {
  util::Json body = util::Json::object();
  body["status"] = "healthy";
  body["service"] = std::string(kServiceName);
  if (peer_is_loopback(peer_ip)) {
    body["version"] = std::string(util::build_info::kVersion);
    body["network_access"] = NETWORK_ACCESS_ALLOWED.load() ? "on" : "this_computer_only";
  }
  return HttpResponse::json(200, util::dump_json(body));
}

HttpResponse sse_handler(const McpServerState& state, const RequestHead& head) {
  const std::string id = util::uuid_v4();
  auto channel = std::make_shared<EventChannel>();
  auto sender = std::make_shared<EventSender>(channel);
  // The session is registered before its endpoint is announced, so a client that posts at once
  // finds it in the table. The map keeps the sender alive after this function returns.
  state.sse_sessions->insert(id, sender);
  const std::string host = visible_header(head.headers, "host").value_or("127.0.0.1:3001");
  const std::string proto = visible_header(head.headers, "x-forwarded-proto").value_or("http");
  const std::string endpoint = proto + "://" + host + "/message?session_id=" + id;
  log_both(fmt::format("GET /sse connection requested. Session ID: {} -> Advertising POST endpoint: {}", id, endpoint));
  sender->send(SseEvent{"endpoint", endpoint});
  return HttpResponse::event_stream(channel);
}

// Opens a stream for a known session, or one without a session. An id is accepted if either the
// streamable or the event-stream table has it; an unknown id gets a 400 and no stream is made.
HttpResponse stream_handler(const McpServerState& state, const RequestHead& head) {
  auto id = session_id_header(std::nullopt, head.headers);
  std::string line;
  if (id) {
    if (!state.streamable_sessions->contains(*id) && !state.sse_sessions->contains(*id)) {
      std::string text = fmt::format("GET /mcp rejected: unknown session {}", *id);
      append_debug_log(text);
      return HttpResponse::text(400, std::move(text));
    }
    line = fmt::format("GET /mcp Streamable HTTP SSE stream opened for session: {}", *id);
  } else {
    line = "GET /mcp Streamable HTTP SSE stream opened (keepalive, no session id)";
  }
  log_both(line);
  auto channel = std::make_shared<EventChannel>();
  // Reopening a session's stream replaces its earlier sender. Without an id a fresh UUID serves as
  // the key; the client is not told it, but broadcasts still reach the stream because they go to
  // every entry.
  state.sse_sessions->insert(id.value_or(util::uuid_v4()), std::make_shared<EventSender>(channel));
  return HttpResponse::event_stream(channel);
}

}  // namespace

Router connector_router(std::shared_ptr<McpServerState> state) {
  return [state](const RequestHead& head) -> Routed {
    // Health is answered before the access guard, so another instance's probe succeeds without
    // pairing. Its replies carry the CORS headers, and OPTIONS gets the preflight answer.
    if (head.path == "/health") {
      if (head.method == "OPTIONS") {
        HttpResponse r = with_cors(HttpResponse::empty(200));
        r.with_header("access-control-allow-methods", "GET");
        r.with_header("access-control-allow-headers", "*");
        return Routed::respond(std::move(r));
      }
      if (head.method == "GET") return Routed::respond(with_cors(health_handler(head.peer_ip)));
      return Routed::respond(with_cors(HttpResponse::empty(405)));
    }
    // Everything below depends on this verdict. The guard may answer by itself or divert the
    // request to the notice; only the remaining case reaches the transport routes.
    auto verdict = pairing::access_guard(head);
    if (verdict.kind == pairing::GuardVerdict::Kind::Respond) return Routed::respond(std::move(verdict.response));
    if (verdict.kind == pairing::GuardVerdict::Kind::NetworkAccessOff)
      return Routed::read_body(kNoticeBodyLimit, [](BodyOutcome body) {
        // A body that was too large or broke off becomes empty text, so the caller still gets an
        // answer from the notice handler.
        std::string text = body.state == BodyOutcome::State::Complete ? std::move(body.body) : std::string();
        return notice::handle_notice_rpc(text, network_access_off_reason());
      });
    const std::string& p = head.path;
    const bool get = head.method == "GET", post = head.method == "POST";
    // The paths differ in what GET opens: here a new event-stream session, on /mcp a streamable
    // one. POST is handled alike on all of them. A known path with another method gives 405, an
    // unknown path 404.
    if (p == "/" || p == "/sse") {
      if (get) return Routed::respond(sse_handler(*state, head));
      if (post) return message_route(state, head);
      return Routed::respond(HttpResponse::empty(405));
    }
    if (p == "/mcp") {
      if (get) return Routed::respond(stream_handler(*state, head));
      if (post) return message_route(state, head);
      return Routed::respond(HttpResponse::empty(405));
    }
    if (p == "/message" || p == "/rpc") {
      if (post) return message_route(state, head);
      return Routed::respond(HttpResponse::empty(405));
    }
    return Routed::respond(HttpResponse::empty(404));
  };
}

// Swaps the handle out under the lock and stops it afterwards, so other callers are not kept
// waiting during the join. Afterwards the slot is empty, and a second call does nothing.
void take_server_handle() {
  std::optional<ServerHandle> handle;
  {
    util::MutexLock lock(g_notice_mutex);
    handle.swap(g_notice);
  }
  stop_handle(handle);
}

StartResult start_server(const std::string& db_path, const std::string& watch_path, const std::string& bind_address,
                         platform::AppHandlePtr app) {
  // This must come before the flag is looked at or claimed. The notice thread clears
  // MCP_SERVER_RUNNING as it ends, and would wipe out a claim made earlier; it also holds the port
  // the connector needs.
  take_server_handle();
  if (version_is_retired()) {
    std::string text = fmt::format(
        "This version has been retired; the connector will not start on {}. Update Velmorant Rozor.", bind_address);
    log_both(text);
    start_notice_server(bind_address);
    return {StartOutcome::Retired, text};
  }
  auto already = [] {
    append_debug_log("MCP Server is already running. Skipping duplicate startup.");
    util::console::out("MCP Server is already running. Skipping duplicate startup.");
    return StartResult{StartOutcome::AlreadyRunning, {}};
  };
  if (MCP_SERVER_RUNNING.load()) return already();
  if (probe_existing_server(bind_address)) {
    MCP_SERVER_RUNNING.store(true);
    log_both(fmt::format("MCP server already reachable at {} (another Velmorant instance). Reusing.", bind_address));
    return {StartOutcome::Reused, {}};
  }
  // Two starts may both pass the checks above, as the probe takes time. The atomic exchange lets
  // one of them go on and sends the other away as already running.
  if (MCP_SERVER_RUNNING.exchange(true)) return already();
  util::console::out(fmt::format("Trace logs are being written to: {}", trace_log_path().string()));
  append_debug_log(fmt::format("Starting MCP Server on {} - Database: {} - Watch: {}", bind_address, db_path, watch_path));
  // Set before the thread is spawned, so that the first request already finds the database and
  // vault paths.
  platform::set_current_paths_from_str(db_path, watch_path);

  // The other session maps start empty at each start, while the event-stream table is the one
  // shared by the whole process, which broadcast_notification also uses.
  auto state = std::make_shared<McpServerState>();
  state->app_handle = std::move(app);
  state->sse_sessions = sse_sessions();

  auto handle = spawn_server(bind_address, connector_router(state));
  if (!handle) {
    // Without a thread nothing serves the port: the flag must say so.
    MCP_SERVER_RUNNING.store(false);
    std::string text = fmt::format("Failed to start MCP server: {}", handle.error());
    util::console::err(text);
    append_debug_log(text);
    return {StartOutcome::Failed, handle.error()};
  }
  std::optional<ServerHandle> previous;
  {
    util::MutexLock lock(g_server_mutex);
    previous.swap(g_server);
    g_server = std::move(*handle);
  }
  // A stale handle is that of a thread that already ended (failed bind).
  stop_handle(previous);
  return {StartOutcome::Started, {}};
}

// Ends the notice server first, then the connector if this process owns one. With nothing to stop
// the call succeeds.
std::expected<void, std::string> stop_server() {
  take_server_handle();
  std::optional<ServerHandle> handle;
  {
    util::MutexLock lock(g_server_mutex);
    handle.swap(g_server);
  }
  if (handle) {
    stop_handle(handle);
    // Dropping the senders after the join ends the event streams that are still registered. The
    // table itself stays and is used again by the next start.
    if (auto sessions = sse_sessions_if_created()) sessions->clear();
    MCP_SERVER_RUNNING.store(false);
    append_debug_log("MCP Server stopped.");
    util::console::out("MCP server stopped.");
    return {};
  }
  // The flag is set but there is no handle here, which is how a reused server of another instance
  // shows up.
  if (MCP_SERVER_RUNNING.load())
    return std::unexpected(std::string("The connector on this port belongs to another Velmorant instance; stop it there."));
  return {};
}

bool probe_existing_server(const std::string& bind_address) {
  std::string address = bind_address;
  for (std::size_t pos; (pos = address.find("0.0.0.0")) != std::string::npos;) address.replace(pos, 7, "127.0.0.1");
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string host_text;
  // IPv6 form. For "[::1]:3001" the bracket closes at index 4, giving host "::1" and port "3001";
  // "[::1]" without a port is refused.
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string::npos || close + 2 > address.size() || address[close + 1] != ':') return false;
    std::string host = address.substr(1, close - 1), port = address.substr(close + 2);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    // inet_pton takes numeric addresses only, so a host name makes the probe return false without
    // any lookup.
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return false;
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // The whole port text must be a number from 0 to 65535; "3001x" leaves end short of the
    // terminator and is refused.
    if (port.empty() || *end || p < 0 || p > 65535) return false;
    sa->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in6);
    host_text = "[" + host + "]:" + std::to_string(p);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return false;
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || p < 0 || p > 65535) return false;
    sa->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in);
    host_text = host + ":" + std::to_string(p);
  }
  // Non-blocking for the connect alone, so that poll below can limit the wait to 750 ms and not
  // the system's much longer connect timeout.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Closes the socket on every return path from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 750) != 1) return false;
    // A socket also turns writable when its connect has failed, so the real outcome has to be read
    // from SO_ERROR.
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return false;
  }
  // Back to blocking mode, because the send and receive timeouts set next have no effect on a
  // non-blocking socket. They limit each call, not the exchange as a whole.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{0, 750'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string request = fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host_text);
  // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
  // process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string reply;
  char buf[4096];
  // Reads until the peer closes, which the Connection: close header asks for. A timeout counts as
  // failure, and the size cap stops a peer that keeps sending.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > 1'000'000) return false;
  }
  if (!util::is_valid_utf8(reply)) return false;
  return reply.find("\"status\":\"healthy\"") != std::string::npos;
}

// Any earlier notice server is stopped before the flag is read, since its thread clears the flag
// on the way out. The flag is not claimed here, so a running notice server does not make
// start_server think the connector is up.
void start_notice_server(const std::string& bind_address) {
  take_server_handle();
  if (MCP_SERVER_RUNNING.load()) return;
  auto handle = spawn_server(bind_address, notice_router());
  if (!handle) {
    std::string text = fmt::format("Failed to start MCP server: {}", handle.error());
    util::console::err(text);
    append_debug_log(text);
    return;
  }
  // A concurrent call may have filled the slot since it was emptied above; that handle is stopped
  // once the lock is released.
  std::optional<ServerHandle> previous;
  {
    util::MutexLock lock(g_notice_mutex);
    previous.swap(g_notice);
    g_notice = std::move(*handle);
  }
  stop_handle(previous);
}

void run_mcp_server_thread(const std::string& db_path, const std::string& watch_path, const std::string& bind_address,
                           platform::AppHandlePtr app) {
  StartResult result = start_server(db_path, watch_path, bind_address, std::move(app));
  switch (result.outcome) {
    case StartOutcome::Started:
    // Both of these count as success, because a connector is serving the port even though this
    // call did not start it.
    case StartOutcome::AlreadyRunning:
    case StartOutcome::Reused:
      util::console::out(fmt::format("MCP server started successfully on {}", bind_address));
      break;
    case StartOutcome::Retired:
    case StartOutcome::Failed:
      util::console::err(fmt::format("Failed to start MCP server: {}", result.error));
      break;
  }
}

}  // namespace mcp_server
