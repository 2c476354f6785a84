#pragma once
// Runs the calls of one loop side by side on threads made for it, for work
// that mostly waits (file syncs, file reads and writes): each thread takes
// the next index until none is left.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace util {

// Calls fn(0) .. fn(n - 1) on up to `threads` threads, the caller's
// included, and returns when every call has returned. When no more threads
// can be made, those already running (or the caller alone) do the rest.
template <typename Fn>
void run_side_by_side(std::size_t n, std::size_t threads, Fn fn) {
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < std::min(n, threads); ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
}

}  // namespace util
