#include <utility>  // Boost.Asio's awaitable needs std::exchange declared first

#include "net/http_server.hpp"

#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "util/console.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kStreamKeepAlive = std::chrono::seconds(15);
constexpr auto kStopGrace = std::chrono::seconds(2);

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// One open connection, as the server's stop sees it.
struct Connection {
  std::shared_ptr<beast::tcp_stream> stream;
};

// What the connections share with the server. Coroutine frames hold it, so it
// outlives them even when the runtime is torn down around them.
struct Shared {
  Router router;
  ServerLimits limits;
  std::function<bool(std::string_view)> is_local;
  std::function<bool()> remote_served;
  std::function<void(const std::string&)> report_error;

  // Lets wakers and late replies reach the runtime only while it runs. They
  // hold it shared, so replies finishing together do not queue behind each
  // other's post; the runtime's end holds it alone.
  util::SharedMutex gate_mutex;
  bool alive GUARDED_BY(gate_mutex) = true;

  util::Mutex mutex;
  bool stopping GUARDED_BY(mutex) = false;
  std::uint64_t next_id GUARDED_BY(mutex) = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> open GUARDED_BY(mutex);
  std::map<std::string, std::size_t> remote_per_address GUARDED_BY(mutex);
  std::size_t remote_total GUARDED_BY(mutex) = 0;

  // Where body handlers run; null: on the I/O thread. Reached only
  // under gate_mutex while alive.
  asio::thread_pool* handlers GUARDED_BY(gate_mutex) = nullptr;
  bool pooled = false;  // set once at bind: whether `handlers` was made
  unsigned inline_limit = 0;  // set once at bind
  std::atomic<unsigned> inline_running{0};

  // Each I/O thread runs an event loop of its own, and a connection lives on
  // one of them from its accept to its end: its reads, its answers and the
  // handlers run where it was read never pass between threads, so no thread
  // waits for another to get a core, and the loops share no lock.
  struct Lane {
    std::atomic<unsigned> connections{0};
    std::atomic<unsigned> running{0};  // handlers running on the lane's thread
  };
  std::vector<Lane> lanes;  // set once at bind
  std::atomic<unsigned> next_lane{0};

  // Seats a new connection on a lane: one whose thread runs no handler, and
  // of those the one with the fewest connections, so that connections share
  // a thread only when there are more of them than threads. A handler runs
  // on a lane's thread only while that lane has one connection (see below),
  // and fewer handlers may than there are lanes, so a lane is always free.
  // The seat is counted before the handler check is read, and a handler
  // counts itself before reading the seats: one of the two sees the other.
  unsigned seat_connection() {
    const unsigned start = next_lane.fetch_add(1, std::memory_order_relaxed);
    const auto lane_count = static_cast<unsigned>(lanes.size());
    auto load = [this](unsigned i) { return std::pair(lanes[i].running.load(), lanes[i].connections.load()); };
    for (unsigned tries = 0;; ++tries) {
      unsigned best = start % lane_count;
      for (unsigned k = 1; k < lane_count; ++k) {
        const unsigned i = (start + k) % lane_count;
        if (load(i) < load(best)) best = i;
      }
      lanes[best].connections.fetch_add(1);
      if (lanes[best].running.load() == 0 || tries == lane_count) return best;
      lanes[best].connections.fetch_sub(1);
    }
  }

  // A place for a handler on the I/O thread of `lane`: only while its
  // connection is the lane's only one, so that no other connection waits
  // for it, and while fewer than `inline_limit` handlers run so.
  bool take_inline_place(unsigned lane) {
    lanes[lane].running.fetch_add(1);
    if (lanes[lane].connections.load() == 1) {
      unsigned n = inline_running.load(std::memory_order_relaxed);
      while (n < inline_limit) {
        if (inline_running.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
      }
    }
    lanes[lane].running.fetch_sub(1);
    return false;
  }
  void leave_inline_place(unsigned lane) {
    lanes[lane].running.fetch_sub(1);
    inline_running.fetch_sub(1, std::memory_order_relaxed);
  }

  // Posts `fn` to `ex` unless the runtime is gone.
  template <class Fn>
  void post_if_alive(const asio::any_io_executor& ex, Fn fn) {
    util::ReaderLock lock(gate_mutex);
    if (alive) asio::post(ex, std::move(fn));
  }
};

// A connection's place in the server's books; leaving it gives the place back.
class Admission {
 public:
  Admission(std::shared_ptr<Shared> shared, std::uint64_t id, std::optional<std::string> remote)
      : shared_(std::move(shared)), id_(id), remote_(std::move(remote)) {}
  ~Admission() {
    util::MutexLock lock(shared_->mutex);
    shared_->open.erase(id_);
    if (remote_) {
      --shared_->remote_total;
      if (--shared_->remote_per_address[*remote_] == 0) shared_->remote_per_address.erase(*remote_);
    }
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_;
  std::optional<std::string> remote_;
};

// Takes a place for a new connection: nothing when the server is stopping or
// a remote peer is over its bounds.
std::unique_ptr<Admission> admit(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Connection>& conn,
                                 const std::optional<std::string>& peer, bool local) {
  util::MutexLock lock(shared->mutex);
  if (shared->stopping) return nullptr;
  std::optional<std::string> remote;
  if (!local) {
    const std::string key = peer.value_or("");
    auto& count = shared->remote_per_address[key];
    if (count >= shared->limits.max_connections_per_remote ||
        shared->remote_total >= shared->limits.max_remote_connections) {
      if (count == 0) shared->remote_per_address.erase(key);
      return nullptr;
    }
    ++count;
    ++shared->remote_total;
    remote = key;
  }
  const std::uint64_t id = shared->next_id++;
  shared->open.emplace(id, conn);
  return std::make_unique<Admission>(shared, id, std::move(remote));
}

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
                                    std::shared_ptr<Shared> shared) {
  auto channel = resp.stream;
  const StreamStyle& style = resp.stream_style;
  StreamGuard guard{channel};
  beast::error_code ec;
  std::string head = fmt::format("HTTP/1.1 {} OK\r\n", resp.status);
  for (const auto& [n, v] : resp.headers) head += n + ": " + v + "\r\n";
  head += style.chunked ? "transfer-encoding: chunked\r\n\r\n" : "\r\n";
  if (!style.opening.empty()) head += style.chunked ? chunk(style.opening) : style.opening;
  auto frame = [&style](std::string_view text) { return style.chunked ? chunk(text) : std::string(text); };
  stream->expires_never();
  co_await asio::async_write(*stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto woken = std::make_shared<std::atomic<bool>>(false);
  channel->set_waker([weak_timer = std::weak_ptr(timer), ex, woken, shared] {
    woken->store(true);
    shared->post_if_alive(ex, [weak_timer] {
      if (auto t = weak_timer.lock()) t->cancel();
    });
  });
  // The client sends nothing more on a stream; a completed read means it left.
  asio::co_spawn(
      ex,
      [stream, channel, weak_timer = std::weak_ptr(timer)]() -> asio::awaitable<void> {
        char buf[512];
        beast::error_code rec;
        for (;;) {
          co_await stream->socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
          if (rec) break;
        }
        channel->mark_reader_gone();
        if (auto t = weak_timer.lock()) t->cancel();
      },
      asio::detached);

  auto last = std::chrono::steady_clock::now();
  for (;;) {
    while (auto ev = channel->pop()) {
      co_await asio::async_write(*stream, asio::buffer(frame(sse_frame(*ev))),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      last = std::chrono::steady_clock::now();
    }
    if (channel->finished()) break;
    if (woken->exchange(false)) continue;
    timer->expires_at(last + kStreamKeepAlive);
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_write(*stream, asio::buffer(frame(style.keep_alive)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      last = std::chrono::steady_clock::now();
    }
  }
  if (style.chunked && !channel->reader_gone())
    co_await asio::async_write(*stream, asio::buffer(std::string_view("0\r\n\r\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  stream->socket().close(ec);
}

// A handler that throws (a library edge that was missed) answers 500 instead
// of silently dropping the connection; the text is reported.
HttpResponse internal_error(const Shared& shared, const char* what) {
  const std::string text = fmt::format("Failed to handle request: {}", what);
  if (shared.report_error) {
    shared.report_error(text);
  } else {
    util::console::err(text);
  }
  return HttpResponse::text(500, "Internal server error");
}

Routed guarded_route(const Shared& shared, const RequestHead& head) {
  try {
    return shared.router(head);
  } catch (const std::exception& e) {
    return Routed::respond(internal_error(shared, e.what()));
  }
}

// Where a later reply lands. The waker is set only while the waiting
// coroutine lives, so a reply after the server is gone touches nothing of it.
struct ReplySlot {
  util::Mutex mutex;
  std::optional<HttpResponse> response GUARDED_BY(mutex);
  std::function<void()> waker GUARDED_BY(mutex);
  void put(HttpResponse r) {
    util::MutexLock lock(mutex);
    if (response) return;
    response = std::move(r);
    if (waker) waker();
  }
};

struct SlotGuard {
  std::shared_ptr<ReplySlot> slot;
  ~SlotGuard() {
    util::MutexLock lock(slot->mutex);
    slot->waker = nullptr;
  }
};

asio::awaitable<HttpResponse> answer(const Routed& routed, BodyOutcome body, std::shared_ptr<Shared> shared,
                                     unsigned lane) {
  if (routed.with_body && (!shared->pooled || shared->take_inline_place(lane))) {
    struct Place {
      Shared* shared;
      unsigned lane;
      ~Place() {
        if (shared) shared->leave_inline_place(lane);
      }
    } place{shared->pooled ? shared.get() : nullptr, lane};
    try {
      co_return routed.with_body(std::move(body));
    } catch (const std::exception& e) {
      co_return internal_error(*shared, e.what());
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplySlot>();
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  SlotGuard guard{slot};
  {
    util::MutexLock lock(slot->mutex);
    slot->waker = [weak_timer = std::weak_ptr(timer), ex, shared] {
      shared->post_if_alive(ex, [weak_timer] {
        if (auto t = weak_timer.lock()) t->cancel();
      });
    };
  }
  // Runs the route's handler, whichever form it has; the reply lands in the slot.
  auto run = [with_body = routed.with_body, later = routed.with_body_later, slot,
              weak = std::weak_ptr(shared)](BodyOutcome outcome) {
    try {
      if (with_body) {
        slot->put(with_body(std::move(outcome)));
      } else {
        later(std::move(outcome), [slot](HttpResponse r) { slot->put(std::move(r)); });
      }
    } catch (const std::exception& e) {
      if (auto s = weak.lock()) slot->put(internal_error(*s, e.what()));
    }
  };
  if (shared->pooled) {
    util::ReaderLock lock(shared->gate_mutex);
    if (shared->alive) asio::post(*shared->handlers, [run, body = std::move(body)]() mutable { run(std::move(body)); });
  } else {
    run(std::move(body));
  }
  for (;;) {
    // The slot is held while its reply is put and the wake-up posted, which
    // can outlast the wake-up itself: the I/O thread steps aside and comes
    // back rather than waiting on it.
    if (!slot->mutex.try_lock()) {
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (slot->response) {
      HttpResponse r = std::move(*slot->response);
      slot->mutex.unlock();
      co_return r;
    }
    slot->mutex.unlock();
    beast::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

http::response<http::string_body> to_message(HttpResponse resp, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  for (const auto& [n, v] : resp.headers) res.set(n, v);
  // An answer to HEAD names the length of the body it leaves out.
  const bool own_length = resp.header("content-length").has_value();
  res.body() = std::move(resp.body);
  res.keep_alive(keep_alive);
  if (!own_length) res.prepare_payload();
  return res;
}

// Closing with unread bytes would reset the connection and could destroy the
// answer before the client reads it: say goodbye first, then discard what
// still comes, within a bound of bytes and time.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  char buf[16 * 1024];
  for (std::size_t drained = 0; !ec && drained < 1024 * 1024;) {
    drained += co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.socket().close(ec);
}

// A connection's seat on its lane (see Shared::seat_connection), given back
// when the connection's coroutine ends or is destroyed unstarted.
class LaneSeat {
 public:
  LaneSeat(std::shared_ptr<Shared> shared, unsigned lane) : shared_(std::move(shared)), lane_(lane) {}
  LaneSeat(LaneSeat&& other) noexcept : shared_(std::move(other.shared_)), lane_(other.lane_) {}
  LaneSeat(const LaneSeat&) = delete;
  LaneSeat& operator=(const LaneSeat&) = delete;
  LaneSeat& operator=(LaneSeat&&) = delete;
  ~LaneSeat() {
    if (shared_) shared_->lanes[lane_].connections.fetch_sub(1);
  }
  unsigned lane() const { return lane_; }

 private:
  std::shared_ptr<Shared> shared_;
  unsigned lane_;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared, LaneSeat seat) {
  std::optional<std::string> peer;
  {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string();
  }
  const bool local = peer && shared->is_local(*peer);
  auto conn = std::make_shared<Connection>();
  conn->stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto stream = conn->stream;
  beast::error_code ec;
  auto admission = admit(shared, conn, peer, local);
  if (!admission) {
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream->socket().close(ec);
    co_return;
  }
  const ServerLimits& limits = shared->limits;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Other computers get one answer while they are not served; their head
    // and body must come within the header timeout.
    const bool one_answer = !local && shared->remote_served && !shared->remote_served();
    // A fresh connection has the header timeout for its whole head; a kept-alive
    // one may idle, but once a request starts its head has the same bound.
    stream->expires_after(first || one_answer ? limits.header_timeout : limits.idle_timeout);
    if (buffer.size() == 0) {
      const std::size_t n = co_await stream->async_read_some(buffer.prepare(4096),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
      if (!first && !one_answer) stream->expires_after(limits.header_timeout);
    }
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    // The limit of a request's body depends on its route, known after the head.
    // (An unset limit would refuse every Content-Length in this Beast version.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    RequestHead head = make_head(parser.get(), peer);
    Routed routed = guarded_route(*shared, head);
    bool keep_alive = parser.get().keep_alive() && !one_answer;
    bool body_left = false;
    const unsigned version = parser.get().version();
    HttpResponse resp;
    if (routed.response) {
      resp = std::move(*routed.response);
      if (!parser.is_done()) {
        keep_alive = false;
        body_left = true;
      }
    } else {
      BodyOutcome body;
      auto length = parser.content_length();
      if (length && *length > routed.body_limit) {
        body.state = BodyOutcome::State::TooLarge;
        keep_alive = false;
        body_left = true;
      } else if (!parser.is_done()) {
        // Clients such as curl hold a larger body back until told to go on.
        if (util::equals_ascii_ci(std::string_view(parser.get()[http::field::expect]), "100-continue")) {
          co_await asio::async_write(*stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        if (!one_answer) stream->expires_after(limits.idle_timeout);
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
      stream->expires_never();
      resp = co_await answer(routed, std::move(body), shared, seat.lane());
    }
    if (resp.stream) {
      co_await stream_events(stream, resp, shared);
      co_return;
    }
    auto res = to_message(std::move(resp), version, keep_alive);
    stream->expires_after(limits.idle_timeout);
    co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && body_left) {
      co_await drain_and_close(*stream);
      co_return;
    }
    if (ec || !keep_alive) break;
  }
  // The place is free before the peer sees the close, so it can connect again at once.
  admission.reset();
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  stream->socket().close(ec);
}

// Runs on the acceptor's own loop; each connection goes to a lane's loop.
asio::awaitable<void> accept_loop(std::vector<asio::io_context::executor_type> loops, tcp::acceptor& acceptor,
                                  std::shared_ptr<Shared> shared) {
  for (;;) {
    beast::error_code ec;
    tcp::socket accepted(acceptor.get_executor());
    co_await acceptor.async_accept(accepted, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // The lane is chosen once the connection is there, by the lanes' state then.
    const unsigned lane = shared->seat_connection();
    LaneSeat seat(shared, lane);
    const auto protocol = accepted.local_endpoint(ec).protocol();
    if (ec) continue;
    const auto fd = accepted.release(ec);
    if (ec) continue;
    tcp::socket socket(loops[lane]);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(loops[lane], serve_connection(std::move(socket), shared, std::move(seat)), asio::detached);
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

struct HttpServer::Impl {
  explicit Impl(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      holds.emplace_back(loops.back()->get_executor());
    }
  }
  // Before the acceptor, so they are destroyed after it; coroutine frames
  // that they destroy keep what they use alive through `shared`. The
  // acceptor's loop runs on the thread that calls run(), so a busy lane
  // never holds up an accept.
  asio::io_context accept_loop{1};
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Keep the lanes' loops running while there is no connection; let go of
  // once the acceptor is closed.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> holds;
  tcp::acceptor acceptor{accept_loop};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread own_thread;
  std::promise<void> finished;
  std::shared_future<void> finished_future = finished.get_future().share();
  std::atomic<bool> ran{false};
  std::atomic<bool> stop_requested{false};
  std::uint16_t port = 0;
  std::unique_ptr<asio::thread_pool> handlers;

  void stop_loops() {
    accept_loop.stop();
    for (const auto& loop : loops) loop->stop();
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const std::string& address,
                                                                         ServerOptions options) {
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>(threads);
  impl->shared->router = std::move(options.router);
  impl->shared->limits = options.limits;
  impl->shared->is_local = options.is_local ? std::move(options.is_local)
                                            : std::function<bool(std::string_view)>(is_loopback_ip);
  impl->shared->remote_served = std::move(options.remote_served);
  impl->shared->report_error = std::move(options.report_error);
  if (options.handler_threads > 0) {
    impl->handlers = std::make_unique<asio::thread_pool>(options.handler_threads);
    util::WriterLock lock(impl->shared->gate_mutex);
    impl->shared->handlers = impl->handlers.get();
    impl->shared->pooled = true;
    impl->shared->inline_limit = std::min(options.inline_handlers, threads - 1);
  }
  impl->shared->lanes = std::vector<Shared::Lane>(threads);
  std::string error = "could not resolve to any address";
  bool bound = false;
  if (auto hp = split_host_port(address)) {
    beast::error_code ec;
    tcp::resolver resolver(impl->accept_loop);
    auto results = resolver.resolve(hp->first, hp->second, tcp::resolver::numeric_service, ec);
    if (ec) error = ec.message();
    if (!ec) {
      for (const auto& entry : results) {
        beast::error_code bec;
        impl->acceptor.open(entry.endpoint().protocol(), bec);
        if (!bec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), bec);
        if (!bec) impl->acceptor.bind(entry.endpoint(), bec);
        if (!bec) impl->acceptor.listen(asio::socket_base::max_listen_connections, bec);
        if (!bec) {
          bound = true;
          break;
        }
        error = bec.message();
        beast::error_code ignored;
        impl->acceptor.close(ignored);
      }
    }
  }
  if (!bound) return std::unexpected(error);
  impl->port = impl->acceptor.local_endpoint().port();
  std::vector<asio::io_context::executor_type> loops;
  for (const auto& loop : impl->loops) loops.push_back(loop->get_executor());
  asio::co_spawn(impl->acceptor.get_executor(), accept_loop(std::move(loops), impl->acceptor, impl->shared),
                 asio::detached);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  stop();
  if (impl_->own_thread.joinable()) impl_->own_thread.join();
  {
    util::WriterLock lock(impl_->shared->gate_mutex);
    impl_->shared->alive = false;
    impl_->shared->handlers = nullptr;
  }
  // Handlers still running finish; their replies find no runtime and are dropped.
  if (impl_->handlers) impl_->handlers->join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::run() {
  if (impl_->ran.exchange(true)) return;
  // The accept loop is work of its own: run() returns once stop() has closed
  // the acceptor and the connections have ended (or the loops were stopped).
  std::vector<std::thread> pool;
  for (const auto& loop : impl_->loops) pool.emplace_back([&loop = *loop] { loop.run(); });
  impl_->accept_loop.run();
  impl_->holds.clear();
  for (auto& t : pool) t.join();
  {
    util::WriterLock lock(impl_->shared->gate_mutex);
    impl_->shared->alive = false;
  }
  impl_->finished.set_value();
}

void HttpServer::start() {
  if (impl_->own_thread.joinable()) return;
  impl_->own_thread = std::thread([this] { run(); });
}

void HttpServer::stop() {
  if (impl_->stop_requested.exchange(true)) {
    if (impl_->own_thread.joinable() && impl_->own_thread.get_id() != std::this_thread::get_id())
      impl_->own_thread.join();
    return;
  }
  // Close everything, so the connections end and run() returns by itself; a
  // connection that does not end in time is cut off by stopping the loop.
  auto shared = impl_->shared;
  std::vector<std::shared_ptr<Connection>> open;
  {
    util::MutexLock lock(shared->mutex);
    shared->stopping = true;
    for (const auto& [id, weak] : shared->open)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  asio::post(impl_->acceptor.get_executor(), [acceptor = &impl_->acceptor] {
    beast::error_code ignored;
    acceptor->close(ignored);
  });
  for (const auto& c : open) {
    asio::post(c->stream->get_executor(), [c] {
      beast::error_code ignored;
      c->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream->socket().close(ignored);
    });
  }
  if (impl_->ran.load()) {
    if (impl_->finished_future.wait_for(kStopGrace) != std::future_status::ready) impl_->stop_loops();
  } else {
    impl_->stop_loops();
  }
  if (impl_->own_thread.joinable() && impl_->own_thread.get_id() != std::this_thread::get_id())
    impl_->own_thread.join();
}

}  // namespace net
