/*
 * Answers the UI's requests and pushes events to its pages. Each request head goes to route(),
 * which first lets admit() decide and only then picks the event stream, a command or an embedded
 * asset. A command's body is read later and handed to invoke(), which replies when the registry
 * calls back. Open event streams sit in a list under subscribers_mutex, filled by
 * open_event_stream() and written to by broadcast(). start() sets the host, origin and cookie name
 * before the server runs, since admit() reads them without a lock.
 */
#include "main/ui_server.hpp"

#include <mutex>
#include <vector>

#include "main/expired_address.hpp"
#include "main/ui_assets.hpp"
#include "net/http_server.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"

namespace app {

namespace {

// Pages send commands, not uploads; anything larger is refused unread.
constexpr std::size_t kMaxRequestBody = 16 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr unsigned kCommandThreads = 4;

using net::HttpResponse;
using net::RequestHead;
using net::Routed;

// Walks the header pair by pair and returns the first match as a view into it, not a copy. In
// "a=1; b=2" a search for "b" drops "a=1;", skips the space and yields "2". Names must match in
// full, and a pair without "=" is passed over.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    auto pair = header.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

HttpResponse text_response(unsigned status, std::string text) {
  HttpResponse res = HttpResponse::empty(status);
  res.with_header("Content-Type", "text/plain; charset=utf-8");
  res.with_header("Cache-Control", "no-store");
  res.with_header("X-Content-Type-Options", "nosniff");
  res.body = std::move(text);
  return res;
}

}  // namespace

// Held by shared_ptr so that callbacks given to the server can keep weak pointers: Impl owns the
// server, and a strong pointer stored in the server's router would keep both alive forever.
struct UiServer::Impl : std::enable_shared_from_this<UiServer::Impl> {
  std::unique_ptr<net::HttpServer> server;
  std::shared_ptr<const CommandRegistry> registry;
  CommandContext context;
  std::string secret;
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string cookie;  // cookie name
  util::Mutex subscribers_mutex;
  std::vector<std::shared_ptr<net::EventChannel>> subscribers GUARDED_BY(subscribers_mutex);
  std::atomic<bool> stopped{false};

  enum class Admission { Admitted, Refused, TokenAccepted };

  // Decided on the head alone, so a stranger's body is never read.
  Admission admit(const RequestHead& head) const {
    // Compared as exact text: on port 5000, "localhost:5000" or a missing Host is refused although
    // it may reach the same socket.
    if (head.headers.get("host").value_or("") != host) return Admission::Refused;
    const auto origin_header = head.headers.get("origin");
    if (origin_header && *origin_header != origin) return Admission::Refused;
    // Browsers leave Origin off ordinary same-origin GETs, so GET alone may come without it; POST
    // and also HEAD must carry it.
    if (head.method != "GET" && !origin_header) return Admission::Refused;

    // A token in the query decides by itself: a GET with a wrong token is refused even when its
    // cookie is valid.
    if (head.query && head.method == "GET") {
      if (auto token = net::query_param(*head.query, "token")) {
        return net::constant_time_equal(*token, secret) ? Admission::TokenAccepted : Admission::Refused;
      }
    }
    if (auto value = cookie_value(head.headers.get("cookie").value_or(""), cookie);
        value && net::constant_time_equal(*value, secret)) {
      return Admission::Admitted;
    }
    return Admission::Refused;
  }

  // The path is sent back without its query, so "/?token=..." becomes "/" and the secret leaves
  // the address bar. The cookie has no expiry and thus lasts for the browser session; the
  // browser's next GET is then admitted by it.
  HttpResponse token_redirect(const RequestHead& head) const {
    HttpResponse res = HttpResponse::empty(303);
    res.with_header("Location", head.path.empty() ? "/" : head.path);
    res.with_header("Set-Cookie", cookie + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
    res.with_header("Cache-Control", "no-store");
    res.with_header("Referrer-Policy", "no-referrer");
    return res;
  }

  HttpResponse serve_asset(const RequestHead& head) const {
    std::string_view path = head.path;
    if (path == "/") path = "/index.html";
    const EmbeddedAsset* asset = find_asset(path);
    // Routes of the single-page UI have no file name extension: they get the page.
    if (asset == nullptr && path.substr(path.rfind('/') + 1).find('.') == std::string_view::npos) {
      asset = find_asset("/index.html");
    }
    if (asset == nullptr) return text_response(404, "Not Found");
    // Unpacked for HEAD as well, so a corrupt asset answers 500 to both methods.
    auto body = asset_body(*asset);
    if (!body) return text_response(500, body.error());
    HttpResponse res = HttpResponse::empty(200);
    res.with_header("Content-Type", std::string(asset->mime));
    res.with_header("Cache-Control", "no-cache");
    res.with_header("X-Content-Type-Options", "nosniff");
    res.with_header("Referrer-Policy", "no-referrer");
    if (asset->mime.starts_with("text/html")) {
      res.with_header("Content-Security-Policy", std::string(embedded_content_security_policy()));
    }
    if (head.method == "HEAD") {
      // A HEAD answer has no body to measure; asset_body() has just confirmed that this size is
      // the real one.
      res.with_header("Content-Length", std::to_string(asset->size));
    } else {
      res.body = std::move(*body);
    }
    return res;
  }

  // Each path replies once. A malformed request gets an HTTP error status, whereas a command that
  // ran and failed gets 200 with "ok" false, so the page can tell the two apart.
  void invoke(net::BodyOutcome outcome, net::Reply reply) {
    if (outcome.state == net::BodyOutcome::State::TooLarge) return reply(text_response(413, "Payload Too Large"));
    if (outcome.state == net::BodyOutcome::State::Failed) return reply(text_response(400, "Bad Request"));
    auto parsed = util::parse_json(outcome.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      return reply(text_response(400, "Bad Request"));
    }
    // Missing args become null, which is let through like an explicit null; an array, string or
    // number is refused before any command sees it.
    util::Json args = parsed->value("args", util::Json());
    if (!args.is_null() && !args.is_object()) return reply(text_response(400, "Bad Request"));
    // Async commands finish on a runtime thread; the server takes the reply
    // from there, or drops it when it is gone by then.
    registry->invoke((*parsed)["cmd"].get<std::string>(), std::move(args), context,
                     [reply = std::move(reply)](CommandResult result) {
                       util::Json answer = util::Json::object();
                       answer["ok"] = result.has_value();
                       if (result) {
                         answer["value"] = std::move(*result);
                       } else {
                         answer["error"] = std::move(result.error());
                       }
                       HttpResponse res = HttpResponse::json(200, util::dump_json(answer));
                       res.with_header("cache-control", "no-store");
                       reply(std::move(res));
                     });
  }

  HttpResponse open_event_stream() {
    auto channel = std::make_shared<net::EventChannel>();
    {
      // Subscribed before the head goes out: a page that has seen the head
      // must not miss an event emitted right after.
      util::MutexLock lock(subscribers_mutex);
      // Streams that have ended are dropped here too, so that page reloads don't pile up dead
      // channels while no event is broadcast.
      std::erase_if(subscribers, [](const auto& c) { return c->finished(); });
      subscribers.push_back(channel);
    }
    HttpResponse res = HttpResponse::empty(200);
    // The response and the subscriber list share the channel: broadcast() writes into it and the
    // server sends from it.
    res.stream = channel;
    res.with_header("Content-Type", "text/event-stream");
    res.with_header("Cache-Control", "no-store");
    res.with_header("X-Content-Type-Options", "nosniff");
    res.with_header("Connection", "close");
    // With neither chunks nor a length, the body ends where the connection does, hence the
    // "Connection: close" above. Lines that start with a colon are comments in an event stream,
    // which EventSource ignores.
    res.stream_style = {.chunked = false, .opening = ": connected\n\n", .keep_alive = ": keep-alive\n\n"};
    return res;
  }

  // Admission comes before any look at the path, so refused requests learn nothing about which
  // paths exist. After it, the two /ipc paths are matched ahead of the assets, because
  // serve_asset() would answer such extensionless paths with the page.
  Routed route(const RequestHead& head) {
    switch (admit(head)) {
      case Admission::Refused:
        if (answers_with_expired_page(head.method, head.path, head.headers.get("host").value_or("") == host)) {
          HttpResponse page = HttpResponse::empty(403);
          page.with_header("Content-Type", "text/html; charset=utf-8");
          page.with_header("Cache-Control", "no-store");
          page.with_header("X-Content-Type-Options", "nosniff");
          // The page runs nothing and frames nothing.
          page.with_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
          page.body = expired_address_page();
          return Routed::respond(std::move(page));
        }
        return Routed::respond(text_response(403, "Forbidden"));
      case Admission::TokenAccepted:
        return Routed::respond(token_redirect(head));
      case Admission::Admitted:
        break;
    }
    if (head.path == "/ipc/events" && head.method == "GET") return Routed::respond(open_event_stream());
    if (head.path == "/ipc/invoke") {
      if (head.method != "POST") return Routed::respond(text_response(405, "Method Not Allowed"));
      if (!head.headers.get("content-type").value_or("").starts_with("application/json")) {
        return Routed::respond(text_response(415, "Unsupported Media Type"));
      }
      // The body arrives after route() has returned, when the Impl may be gone; the weak pointer
      // then makes the callback do nothing.
      return Routed::read_body_later(kMaxRequestBody, [weak = weak_from_this()](net::BodyOutcome body, net::Reply reply) {
        if (auto self = weak.lock()) self->invoke(std::move(body), std::move(reply));
      });
    }
    if (head.method == "GET" || head.method == "HEAD") return Routed::respond(serve_asset(head));
    return Routed::respond(text_response(405, "Method Not Allowed"));
  }
};

std::expected<std::unique_ptr<UiServer>, std::string> UiServer::start(std::shared_ptr<const CommandRegistry> registry,
                                                                      CommandContext context, UiServerOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->registry = std::move(registry);
  impl->context = std::move(context);
  // 32 random bytes give 64 hex digits, which need no escaping in the launch address or the
  // cookie.
  impl->secret = options.secret.empty() ? util::to_hex(util::random_bytes(32)) : std::move(options.secret);
  net::ServerOptions server_options;
  server_options.router = [weak = std::weak_ptr<Impl>(impl)](const RequestHead& head) {
    if (auto self = weak.lock()) return self->route(head);
    return Routed::respond(text_response(503, "Service Unavailable"));
  };
  server_options.limits.idle_timeout = kIdleTimeout;
  // Commands answered "at once" may still wait on a file or a child program:
  // they run apart from the thread that serves pages and events.
  server_options.handler_threads = kCommandThreads;
  auto server = net::HttpServer::bind("127.0.0.1:" + std::to_string(options.port), std::move(server_options));
  if (!server) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + server.error());
  impl->server = std::move(*server);
  // With port 0 the real number is known only after the bind, so everything built from it is
  // filled in here, ahead of server->start().
  impl->port = impl->server->port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  // Cookies are not kept apart by port: a second server on 127.0.0.1 must not
  // overwrite this one's.
  impl->cookie = "velmorant_session_" + std::to_string(impl->port);
  impl->server->start();
  return std::unique_ptr<UiServer>(new UiServer(std::move(impl)));
}

UiServer::~UiServer() { stop(); }

std::uint16_t UiServer::port() const { return impl_->port; }
std::string UiServer::origin() const { return impl_->origin; }
std::string UiServer::launch_url() const { return impl_->origin + "/?token=" + impl_->secret; }
std::string UiServer::cookie_name() const { return impl_->cookie; }

void UiServer::broadcast(const std::string& event, const util::Json& payload) {
  if (impl_->stopped.load()) return;
  // The payload is serialized once, before the lock is taken, and the same message goes to every
  // channel.
  const net::SseEvent message{event, util::dump_json(payload)};
  util::MutexLock lock(impl_->subscribers_mutex);
  // A page that fell too far behind loses its stream; its EventSource reconnects.
  std::erase_if(impl_->subscribers, [&](const auto& channel) { return !channel->send(message); });
}

void UiServer::stop() {
  // The exchange lets only the first caller stop the server, so the destructor may follow an
  // explicit stop(); from here on broadcast() returns early.
  if (impl_->stopped.exchange(true)) return;
  impl_->server->stop();
}

}  // namespace app
