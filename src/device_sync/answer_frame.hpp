#pragma once
// The one answer frame of the manifest, task and records protocols: a 4-byte
// little-endian length, then that many bytes of compact JSON, on the one
// stream of the connection. The dialler's request is the empty stream; it
// reads the answer and closes with code 0 "done".
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "device_sync/endpoint.hpp"
#include "util/mutex.hpp"

namespace device_sync {

inline constexpr std::uint32_t kMaxAnswerFrame = 16'777'216;

// Server side. Waits for the dialler's (empty) request, writes the answer,
// finishes and waits until the dialler has read it. An answer over
// kMaxAnswerFrame is refused before a byte is written: "<kind> answer of <n>
// bytes exceeds the 16777216-byte cap".
asio::awaitable<std::expected<void, std::string>> serve_answer_frame(Connection& connection, std::string_view kind,
                                                                     std::string_view json);

// Server side, before the answer: runs `build` on `pool` (off the endpoint's
// thread) and, until it returns, sends the dialler a keep-alive every
// keep_alive_interval(), so a long honest build (a first manifest that
// imports a large folder) never reads as a silent device. Waits for `build`
// to end; a keep-alive that fails stops the others, and the answer's own
// write then fails. `build` is copied before the first suspension: pass a
// named callable, not a temporary in the awaiting expression.
template <typename Build, typename T = std::invoke_result_t<const Build&>>
asio::awaitable<T> build_keeping_alive(Connection& connection, asio::thread_pool& pool, const Build& build) {
  struct State {
    util::Mutex mutex;
    bool awaited GUARDED_BY(mutex) = true;  // the waiting coroutine is still there to take the result
    std::optional<T> result;
  };
  // An endpoint shut down while the build runs destroys the waiting
  // coroutine with its I/O: the build then has no one to hand its result to.
  struct Abandon {
    std::shared_ptr<State> state;
    ~Abandon() {
      util::MutexLock lock(state->mutex);
      state->awaited = false;
    }
  };
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>();
  const Abandon abandon{state};
  asio::steady_timer wake(executor);
  asio::post(pool, [state, executor, wakes = &wake, build]() mutable {
    T built = build();
    util::MutexLock lock(state->mutex);
    if (!state->awaited) return;
    asio::post(executor, [state, wakes, built = std::move(built)]() mutable {
      state->result = std::move(built);
      wakes->cancel();
    });
  });
  bool alive = true;
  while (!state->result) {
    wake.expires_after(keep_alive_interval());
    boost::system::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (state->result || !alive) continue;
    StreamResult<void> sent = co_await connection.keep_alive();
    alive = sent.has_value();
  }
  co_return std::move(*state->result);
}

// Dialler side, `kind` being "manifest", "task-sync" or "records-sync":
// sends the empty request and reads the answer; "reading <kind> length: <e>",
// "<kind> payload exceeds the 16777216-byte cap (announced <n> bytes)",
// "reading <kind> payload: <e>". The caller closes the connection.
asio::awaitable<std::expected<std::string, std::string>> read_answer_frame(Connection& connection,
                                                                           std::string_view kind);

}  // namespace device_sync
