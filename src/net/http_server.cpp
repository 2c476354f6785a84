#include <utility>  // Boost.Asio's awaitable needs std::exchange declared first

#include "mcp_server/http_server.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "mcp_server/server.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/trace_log.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace mcp_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void ShutdownChannel::fire() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    cb = std::move(callback_);
  }
  if (cb) cb();
}

void ShutdownChannel::on_fire(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      callback_ = std::move(callback);
      return;
    }
  }
  callback();
}

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(120);

// Lets event-channel wakers reach the runtime only while it exists.
struct RuntimeGate {
  std::mutex mutex;
  bool alive = true;  // guarded by mutex
};

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

RequestHead make_head(const http::request<http::string_body>& req, const std::optional<std::string>& peer) {
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  auto q = head.target.find('?');
  head.path = head.target.substr(0, q);
  if (q != std::string::npos) head.query = head.target.substr(q + 1);
  for (const auto& f : req) head.headers.add(std::string(f.name_string()), std::string(f.value()));
  head.peer_ip = peer;
  return head;
}

// Clears the channel's waker and marks the reader gone however the stream
// coroutine ends, including when the runtime is torn down around it.
struct StreamGuard {
  std::shared_ptr<EventChannel> channel;
  ~StreamGuard() {
    channel->set_waker(nullptr);
    channel->mark_reader_gone();
  }
};

asio::awaitable<void> stream_events(std::shared_ptr<beast::tcp_stream> stream, const HttpResponse& resp,
                                    std::shared_ptr<RuntimeGate> gate) {
  auto channel = resp.stream;
  StreamGuard guard{channel};
  beast::error_code ec;
  std::string head = fmt::format("HTTP/1.1 {} OK\r\n", resp.status);
  for (const auto& [n, v] : resp.headers) head += n + ": " + v + "\r\n";
  head += "transfer-encoding: chunked\r\n\r\n";
  stream->expires_never();
  co_await asio::async_write(*stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto woken = std::make_shared<std::atomic<bool>>(false);
  channel->set_waker([timer, ex, woken, gate] {
    woken->store(true);
    std::lock_guard lock(gate->mutex);
    if (gate->alive) asio::post(ex, [timer] { timer->cancel(); });
  });
  // The client sends nothing more on a stream; a completed read means it left.
  asio::co_spawn(
      ex,
      [stream, channel, timer]() -> asio::awaitable<void> {
        char buf[512];
        beast::error_code rec;
        for (;;) {
          co_await stream->socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
          if (rec) break;
        }
        channel->mark_reader_gone();
        timer->cancel();
      },
      asio::detached);

  auto last = std::chrono::steady_clock::now();
  for (;;) {
    while (auto ev = channel->pop()) {
      co_await asio::async_write(*stream, asio::buffer(chunk(sse_frame(*ev))),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      last = std::chrono::steady_clock::now();
    }
    if (channel->finished()) break;
    if (woken->exchange(false)) continue;
    timer->expires_at(last + kKeepAlive);
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_write(*stream, asio::buffer(chunk(":\n\n")), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      last = std::chrono::steady_clock::now();
    }
  }
  if (!channel->reader_gone())
    co_await asio::async_write(*stream, asio::buffer(std::string_view("0\r\n\r\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  stream->socket().close(ec);
}

// A handler that throws (a library edge that was missed) answers 500 instead
// of silently dropping the connection; the text goes to the console and trace.
HttpResponse internal_error(const char* what) {
  const std::string text = fmt::format("Failed to handle request: {}", what);
  util::console::err(text);
  append_debug_log(text);
  return HttpResponse::text(500, "Internal server error");
}

Routed guarded_route(const Router& router, const RequestHead& head) {
  try {
    return router(head);
  } catch (const std::exception& e) {
    return Routed::respond(internal_error(e.what()));
  }
}

HttpResponse guarded_answer(const Routed& routed, BodyOutcome body) {
  try {
    return routed.with_body(std::move(body));
  } catch (const std::exception& e) {
    return internal_error(e.what());
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, Router router, std::shared_ptr<RuntimeGate> gate) {
  std::optional<std::string> peer;
  {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string();
  }
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The limit of a request's body depends on its route, known after the head.
    // (An unset limit would refuse every Content-Length in this Beast version.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream->expires_after(kIdleTimeout);
    co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    RequestHead head = make_head(parser.get(), peer);
    Routed routed = guarded_route(router, head);
    bool keep_alive = parser.get().keep_alive();
    HttpResponse resp;
    if (routed.response) {
      resp = std::move(*routed.response);
      if (!parser.is_done()) keep_alive = false;
    } else {
      BodyOutcome body;
      auto length = parser.content_length();
      if (length && *length > routed.body_limit) {
        body.state = BodyOutcome::State::TooLarge;
        keep_alive = false;
      } else if (!parser.is_done()) {
        // Clients such as curl hold a larger body back until told to go on.
        if (util::equals_ascii_ci(std::string_view(parser.get()[http::field::expect]), "100-continue")) {
          co_await asio::async_write(*stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        parser.body_limit(routed.body_limit);
        co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          body.state = BodyOutcome::State::TooLarge;
          keep_alive = false;
        } else if (ec) {
          body.state = BodyOutcome::State::Failed;
          keep_alive = false;
        } else {
          body.body = std::move(parser.get().body());
        }
      } else {
        body.body = std::move(parser.get().body());
      }
      resp = guarded_answer(routed, std::move(body));
    }
    if (resp.stream) {
      co_await stream_events(stream, resp, gate);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(resp.status), 11};
    for (const auto& [n, v] : resp.headers) res.set(n, v);
    res.body() = std::move(resp.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) break;
  }
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  stream->socket().close(ec);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Router router, std::shared_ptr<RuntimeGate> gate) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), router, gate), asio::detached);
  }
}

std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& address) {
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    return std::make_pair(address.substr(1, close - 1), address.substr(close + 2));
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(address.substr(0, colon), address.substr(colon + 1));
}

}  // namespace

bool run_listener(const std::string& bind_address, Router router, std::shared_ptr<ShutdownChannel> shutdown) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc);
  std::string error = "could not resolve to any address";
  bool bound = false;
  if (auto hp = split_host_port(bind_address)) {
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(hp->first, hp->second, tcp::resolver::numeric_service, ec);
    if (ec) error = ec.message();
    if (!ec) {
      for (const auto& entry : results) {
        beast::error_code bec;
        acceptor.open(entry.endpoint().protocol(), bec);
        if (!bec) acceptor.set_option(asio::socket_base::reuse_address(true), bec);
        if (!bec) acceptor.bind(entry.endpoint(), bec);
        if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
        if (!bec) {
          bound = true;
          break;
        }
        error = bec.message();
        beast::error_code ignored;
        acceptor.close(ignored);
      }
    }
  }
  if (!bound) {
    const std::string text = fmt::format("Failed to bind TCP listener to {}: {}", bind_address, error);
    util::console::err(text);
    append_debug_log(text);
    if (probe_existing_server(bind_address)) {
      MCP_SERVER_RUNNING.store(true);
      util::console::out(fmt::format("Port {} is already in use by another Velmorant MCP instance. Reusing.", bind_address));
    } else {
      MCP_SERVER_RUNNING.store(false);
    }
    return false;
  }
  const std::string listening =
      fmt::format("MCP Server listening on {} - Legacy SSE (/sse) + Streamable HTTP (/mcp)", bind_address);
  util::console::out(listening);
  append_debug_log(listening);

  auto gate = std::make_shared<RuntimeGate>();
  asio::co_spawn(ioc, accept_loop(acceptor, std::move(router), gate), asio::detached);
  auto work = asio::make_work_guard(ioc);
  shutdown->on_fire([&ioc] { ioc.stop(); });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  {
    std::lock_guard lock(gate->mutex);
    gate->alive = false;
  }
  shutdown->on_fire([] {});
  return true;
}

void run_mcp_server_runtime(const std::string& bind_address, Router router, std::shared_ptr<ShutdownChannel> shutdown) {
  if (run_listener(bind_address, std::move(router), std::move(shutdown))) MCP_SERVER_RUNNING.store(false);
}

}  // namespace mcp_server
