#include "main/ui_server.hpp"

#include <deque>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "main/expired_address.hpp"
#include "main/ui_assets.hpp"
#include "util/hash.hpp"

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxRequestBody = 16 * 1024 * 1024;
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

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

Response text_response(const Request& req, http::status status, std::string_view text) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

std::string event_message(const std::string& event, const util::Json& payload) {
  // An event name is one line of the stream; a line break would forge fields.
  std::string name;
  for (char c : event) {
    if (c != '\n' && c != '\r') name.push_back(c);
  }
  return "event: " + name + "\ndata: " + util::dump_json(payload) + "\n\n";
}

struct Subscriber {
  explicit Subscriber(asio::any_io_executor ex) : wake(ex) {}
  std::deque<std::shared_ptr<const std::string>> queue;
  asio::steady_timer wake;
  bool overflow = false;
};

}  // namespace

struct UiServer::Impl : std::enable_shared_from_this<UiServer::Impl> {
  // Declared first so it is destroyed last: pending coroutine frames hold
  // sockets and timers of this context.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::shared_ptr<const CommandRegistry> registry;
  CommandContext context;
  std::string secret;
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string cookie;  // cookie name
  std::set<std::shared_ptr<Subscriber>> subscribers;  // io thread only
  std::set<beast::tcp_stream*> streams;               // io thread only: open connections
  std::promise<void> finished;                        // set when the io thread's run() returns
  std::atomic<bool> stopped{false};

  enum class Admission { Admitted, Refused, TokenAccepted };

  Admission admit(const Request& req) const {
    if (sv(req[http::field::host]) != host) return Admission::Refused;
    const auto origin_header = req.find(http::field::origin);
    if (origin_header != req.end() && sv(origin_header->value()) != origin) return Admission::Refused;
    if (req.method() != http::verb::get && origin_header == req.end()) return Admission::Refused;

    const std::string_view target = sv(req.target());
    const auto qpos = target.find('?');
    if (qpos != std::string_view::npos && req.method() == http::verb::get) {
      if (auto token = query_value(target.substr(qpos + 1), "token")) {
        return constant_time_equal(*token, secret) ? Admission::TokenAccepted : Admission::Refused;
      }
    }
    if (auto value = cookie_value(sv(req[http::field::cookie]), cookie); value && constant_time_equal(*value, secret)) {
      return Admission::Admitted;
    }
    return Admission::Refused;
  }

  Response token_redirect(const Request& req) const {
    std::string_view target = sv(req.target());
    target = target.substr(0, target.find('?'));
    Response res{http::status::see_other, req.version()};
    res.set(http::field::location, std::string(target.empty() ? "/" : target));
    res.set(http::field::set_cookie, cookie + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  Response serve_asset(const Request& req) const {
    std::string_view path = sv(req.target());
    path = path.substr(0, path.find('?'));
    if (path == "/") path = "/index.html";
    const EmbeddedAsset* asset = find_asset(path);
    // Routes of the single-page UI have no file name extension: they get the page.
    if (asset == nullptr && path.substr(path.rfind('/') + 1).find('.') == std::string_view::npos) {
      asset = find_asset("/index.html");
    }
    if (asset == nullptr) return text_response(req, http::status::not_found, "Not Found");
    auto body = asset_body(*asset);
    if (!body) return text_response(req, http::status::internal_server_error, body.error());
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, std::string(asset->mime));
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    if (asset->mime.starts_with("text/html")) {
      res.set("Content-Security-Policy", std::string(embedded_content_security_policy()));
    }
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) res.body() = std::move(*body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.content_length(asset->size);
    return res;
  }

  // Not a coroutine itself: g++ 12 destroys locals of a `co_return co_await`
  // twice, so the awaitable comes straight from async_initiate.
  awaitable<CommandResult> run_command(std::string name, util::Json args) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(CommandResult)>(
        [weak = weak_from_this()](auto handler, std::string name, util::Json args) {
          auto self = weak.lock();
          if (!self) return;
          auto ex = asio::get_associated_executor(handler);
          auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
          self->registry->invoke(name, std::move(args), self->context, [weak, ex, shared_handler](CommandResult result) {
            // Async commands finish on a runtime thread; the reply goes back to
            // the server's thread, unless the server is gone by then.
            if (auto alive = weak.lock()) {
              asio::post(ex, [shared_handler, result = std::move(result)]() mutable {
                // Moved out first, so the live handler ends on this thread even
                // if the runtime thread still holds the (then empty) copy.
                auto handler = std::move(*shared_handler);
                handler(std::move(result));
              });
            }
          });
        },
        asio::use_awaitable, std::move(name), std::move(args));
  }

  awaitable<Response> invoke(const Request& req) {
    if (!sv(req[http::field::content_type]).starts_with("application/json")) {
      co_return text_response(req, http::status::unsupported_media_type, "Unsupported Media Type");
    }
    auto parsed = util::parse_json(req.body());
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      co_return text_response(req, http::status::bad_request, "Bad Request");
    }
    util::Json args = parsed->value("args", util::Json());
    if (!args.is_null() && !args.is_object()) co_return text_response(req, http::status::bad_request, "Bad Request");

    CommandResult result = co_await run_command((*parsed)["cmd"].get<std::string>(), std::move(args));
    util::Json reply = util::Json::object();
    reply["ok"] = result.has_value();
    if (result) {
      reply["value"] = std::move(*result);
    } else {
      reply["error"] = std::move(result.error());
    }
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = util::dump_json(reply);
    res.prepare_payload();
    co_return res;
  }

  awaitable<void> stream_events(beast::tcp_stream& stream) {
    error_code ec;
    stream.expires_never();
    static const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: connected\n\n";
    // Subscribed before the header goes out: a page that has seen the header
    // must not miss an event emitted right after.
    auto sub = std::make_shared<Subscriber>(stream.get_executor());
    subscribers.insert(sub);
    co_await asio::async_write(stream.socket(), asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    while (!ec && !stopped.load() && !sub->overflow) {
      while (!sub->queue.empty() && !ec) {
        auto message = std::move(sub->queue.front());
        sub->queue.pop_front();
        co_await asio::async_write(stream.socket(), asio::buffer(*message),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || sub->overflow) break;
      sub->wake.expires_after(kKeepAliveInterval);
      error_code wait_ec;
      co_await sub->wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      if (!wait_ec) {
        // A comment line keeps proxies quiet and finds a page that went away.
        static const std::string keep_alive = ": keep-alive\n\n";
        co_await asio::async_write(stream.socket(), asio::buffer(keep_alive),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
    subscribers.erase(sub);
  }

  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    streams.insert(&stream);
    co_await serve_connection(stream);
    streams.erase(&stream);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> serve_connection(beast::tcp_stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      stream.expires_after(kReadTimeout);
      error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Request req = parser.release();

      Response res;
      const std::string_view target = sv(req.target());
      const std::string_view path = target.substr(0, target.find('?'));
      switch (admit(req)) {
        case Admission::Refused:
          if (answers_with_expired_page(sv(req.method_string()), path, sv(req[http::field::host]) == host)) {
            res = text_response(req, http::status::forbidden, expired_address_page());
            res.set(http::field::content_type, "text/html; charset=utf-8");
            // The page runs nothing and frames nothing.
            res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
          } else {
            res = text_response(req, http::status::forbidden, "Forbidden");
          }
          break;
        case Admission::TokenAccepted:
          res = token_redirect(req);
          break;
        case Admission::Admitted:
          if (path == "/ipc/events" && req.method() == http::verb::get) {
            co_await stream_events(stream);
            co_return;
          }
          if (path == "/ipc/invoke") {
            // Kept out of a conditional expression: g++ 12 mishandles
            // temporaries of a co_await inside ?:.
            if (req.method() == http::verb::post) {
              res = co_await invoke(req);
            } else {
              res = text_response(req, http::status::method_not_allowed, "Method Not Allowed");
            }
          } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
            res = serve_asset(req);
          } else {
            res = text_response(req, http::status::method_not_allowed, "Method Not Allowed");
          }
          break;
      }
      const bool keep_alive = res.keep_alive();
      stream.expires_after(kReadTimeout);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) break;
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open() || stopped.load()) co_return;
        continue;
      }
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }

  void publish(std::shared_ptr<const std::string> message) {
    for (const auto& sub : subscribers) {
      if (sub->queue.size() >= kMaxQueuedEvents) {
        sub->overflow = true;
      } else {
        sub->queue.push_back(message);
      }
      sub->wake.cancel();
    }
  }
};

std::expected<std::unique_ptr<UiServer>, std::string> UiServer::start(std::shared_ptr<const CommandRegistry> registry,
                                                                      CommandContext context, UiServerOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->registry = std::move(registry);
  impl->context = std::move(context);
  impl->secret = options.secret.empty() ? util::to_hex(util::random_bytes(32)) : std::move(options.secret);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  // Cookies are not kept apart by port: a second server on 127.0.0.1 must not
  // overwrite this one's.
  impl->cookie = "velmorant_session_" + std::to_string(impl->port);
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([raw = impl.get()] {
    raw->ioc.run();
    raw->finished.set_value();
  });
  return std::unique_ptr<UiServer>(new UiServer(std::move(impl)));
}

UiServer::~UiServer() { stop(); }

std::uint16_t UiServer::port() const { return impl_->port; }
std::string UiServer::origin() const { return impl_->origin; }
std::string UiServer::launch_url() const { return impl_->origin + "/?token=" + impl_->secret; }
std::string UiServer::cookie_name() const { return impl_->cookie; }

void UiServer::broadcast(const std::string& event, const util::Json& payload) {
  if (impl_->stopped.load()) return;
  auto message = std::make_shared<const std::string>(event_message(event, payload));
  asio::post(impl_->ioc, [impl = impl_, message] { impl->publish(message); });
}

void UiServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  // Close everything, so the connections end and run() returns by itself; a
  // connection that does not end in time is cut off by stopping the loop.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& sub : impl->subscribers) sub->wake.cancel();
    for (auto* stream : impl->streams) stream->socket().close(ignored);
  });
  if (impl_->finished.get_future().wait_for(std::chrono::seconds(2)) != std::future_status::ready) impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace app
