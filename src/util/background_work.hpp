#pragma once
// Detached ingestion work (rescans, debounce workers) that is still counted,
// so that a test or a shutdown can wait for it instead of tearing the process
// down under a thread that is still writing.
#include <chrono>
#include <functional>

namespace util {

// Starts `body` on a detached thread; false (and `body` not run) when no
// thread can be made.
bool start_in_background(std::function<void()> body);
// As start_in_background, but runs `body` on the caller's thread when no
// thread can be made.
void run_in_background(std::function<void()> body);

// For tests: not for other modules.
// Waits until no such work runs; false when `timeout` passed first.
bool wait_for_background_work(std::chrono::milliseconds timeout);

}  // namespace util
