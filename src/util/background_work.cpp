/*
 * Runs work on detached threads and counts it under one mutex, so that a waiter can sleep until
 * the count is back at zero.
 */
#include "util/background_work.hpp"
#include "util/mutex.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace util {

namespace {

struct Tracker {
  util::Mutex mutex;
  std::condition_variable_any idle;
  int running GUARDED_BY(mutex) = 0;
};

// Never destroyed: workers may finish while the process exits.
Tracker& tracker() {
  static Tracker* t = new Tracker;
  return *t;
}

void finished() {
  auto& t = tracker();
  util::MutexLock lock(t.mutex);
  if (--t.running == 0) t.idle.notify_all();
}

}  // namespace

bool start_in_background(std::function<void()> body) {
  auto& t = tracker();
  {
    util::MutexLock lock(t.mutex);
    // Counted before the thread exists, so a wait begun right after this function returns cannot
    // miss the work.
    ++t.running;
  }
  try {
    std::thread([body = std::move(body)] {
      body();
      finished();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread will lower the count, so it is done here; otherwise it could not reach zero again.
    finished();
    return false;
  }
}

void run_in_background(std::function<void()> body) {
  // Copied first, because the move below gives body away even when no thread can be made.
  auto inline_body = body;
  if (!start_in_background(std::move(body))) inline_body();
}

bool wait_for_background_work(std::chrono::milliseconds timeout) {
  auto& t = tracker();
  util::MutexLock lock(t.mutex);
  return t.idle.wait_for(lock, timeout, [&]() REQUIRES(t.mutex) { return t.running == 0; });
}

}  // namespace util
