#pragma once
// Time limits measured from the stall a test means. A test that gives an
// exchange a short limit to see it end at a stall also spends that limit on
// what comes before the stall: the connect, the TLS handshake, a process
// start. On a busy machine those alone can take the whole limit, and the
// exchange then ends before the stall it tests. So the limit counts only when
// the stall had run for half of it when the time ran out; otherwise the
// attempt runs again with twice the limit.
#include <chrono>
#include <functional>

namespace test_support {

struct TimedAttempt {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point started, ended;

  // The stall that began at `began` lay inside this attempt and had run half
  // the limit when the attempt ended.
  bool covered_from(std::chrono::steady_clock::time_point began) const {
    return began >= started && ended - began >= limit / 2;
  }
};

// Runs `attempt(limit)` with `first`, then twice as long, and so on, until
// `stalled_through` says the time ran out in the stall (or the limit reaches
// two minutes); gives that attempt's result.
template <class Attempt>
auto with_limit_from_the_stall(std::chrono::milliseconds first, Attempt attempt,
                               const std::function<bool(const TimedAttempt&)>& stalled_through) {
  for (auto limit = first;; limit *= 2) {
    TimedAttempt timed{limit, std::chrono::steady_clock::now(), {}};
    auto result = attempt(limit);
    timed.ended = std::chrono::steady_clock::now();
    if (stalled_through(timed) || limit >= std::chrono::minutes(2)) return result;
  }
}

}  // namespace test_support
