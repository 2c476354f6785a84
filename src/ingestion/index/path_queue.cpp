#include "ingestion/index/path_queue.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "db/core/connection.hpp"
#include "ingestion/formats/pdf_text.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "util/background_work.hpp"
#include "util/mutex.hpp"

namespace ingestion {

namespace {

using Clock = std::chrono::steady_clock;
using ContextPtr = std::shared_ptr<const WatchContext>;

struct Pending {
  Clock::time_point due;
  ContextPtr context;
};

// The debounce timer and the workers are background work of their own
// (counted, so tests and shutdown can wait for them) that ends when nothing
// is left to do; the next event starts them again.
struct Queue {
  util::Mutex mutex;
  std::condition_variable_any changed;
  std::map<std::string, Pending> pending GUARDED_BY(mutex);
  std::deque<std::pair<std::string, ContextPtr>> ready GUARDED_BY(mutex);
  // Paths that a reader program reads (PDFs) wait apart: no more than
  // kPdfReaders workers take them at a time, so that a few files that keep
  // their readers busy for minutes never hold every worker, and the other
  // paths go on meanwhile.
  std::deque<std::pair<std::string, ContextPtr>> ready_to_read GUARDED_BY(mutex);
  std::size_t reading GUARDED_BY(mutex) = 0;  // workers on such a path
  bool timer_running GUARDED_BY(mutex) = false;
  std::size_t workers GUARDED_BY(mutex) = 0;
};

// Never destroyed: detached workers may still reach it while the process exits.
Queue& queue() {
  static auto* q = new Queue;
  return *q;
}

void hand_over(const WatchContext& context, const std::string& path) {
  if (context.handler) {
    context.handler(path, context.db_path, context.app);
  } else {
    handle_path_change(path, context.db_path, context.app);
  }
}


// Ready paths a worker may take now.
std::size_t takeable(const Queue& q) REQUIRES(q.mutex) {
  return q.ready.size() + std::min(q.ready_to_read.size(), kPdfReaders - std::min(kPdfReaders, q.reading));
}

void worker() {
  auto& q = queue();
  bool reading = false;
  for (;;) {
    std::pair<std::string, ContextPtr> job;
    {
      util::MutexLock lock(q.mutex);
      if (reading) --q.reading;
      // A free reader goes first, so a PDF does not wait behind every note.
      reading = !q.ready_to_read.empty() && q.reading < kPdfReaders;
      auto& from = reading ? q.ready_to_read : q.ready;
      if (from.empty()) {
        const bool last = --q.workers == 0 && q.pending.empty();
        lock.unlock();
        if (last) release_batch_memory();
        return;
      }
      if (reading) ++q.reading;
      job = std::move(from.front());
      from.pop_front();
    }
    hand_over(*job.second, job.first);
  }
}

// Starts workers for the ready paths, up to the limit. Workers on paths a
// reader reads count as busy for long. Called with the lock held; false when
// no worker runs and none could be started.
bool staff_workers(Queue& q) REQUIRES(q.mutex) {
  while (q.workers < watch_worker_limit() && q.workers - q.reading < takeable(q)) {
    ++q.workers;
    if (!util::start_in_background(worker)) {
      --q.workers;
      break;
    }
  }
  return q.workers > 0;
}

void timer() {
  auto& q = queue();
  util::MutexLock lock(q.mutex);
  for (;;) {
    if (q.pending.empty()) {
      q.timer_running = false;
      return;
    }
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = q.pending.begin(); it != q.pending.end();) {
      if (it->second.due <= now) {
        (read_by_pdf_reader(it->first) ? q.ready_to_read : q.ready).emplace_back(it->first, std::move(it->second.context));
        it = q.pending.erase(it);
      } else {
        next = std::min(next, it->second.due);
        ++it;
      }
    }
    if (takeable(q) > 0 && !staff_workers(q)) {
      // No thread to be had: the timer does the work itself rather than
      // leave the paths waiting for good.
      ++q.workers;  // worker() counts itself out when done
      lock.unlock();
      worker();
      lock.lock();
      continue;
    }
    if (next != Clock::time_point::max()) q.changed.wait_until(lock, next);
  }
}

void add_pending(const std::string& path, ContextPtr context, Clock::time_point due) {
  auto& q = queue();
  bool start_timer = false;
  {
    util::MutexLock lock(q.mutex);
    q.pending.insert_or_assign(path, Pending{due, std::move(context)});
    if (!q.timer_running) start_timer = q.timer_running = true;
  }
  q.changed.notify_all();
  if (start_timer && !util::start_in_background(timer)) {
    // Without a timer nothing would ever hand the paths over: do it now,
    // undebounced.
    std::map<std::string, Pending> now;
    {
      util::MutexLock lock(q.mutex);
      now.swap(q.pending);
      q.timer_running = false;
    }
    for (auto& [p, entry] : now) hand_over(*entry.context, p);
  }
}

}  // namespace

void release_batch_memory() {
  // Each idle connection keeps the pages it cached while the batch ran (up
  // to its cache size, a pool of them); what they and the batch freed lies
  // between pages still in use until they are closed.
  db::close_idle_connections();
  ::malloc_trim(0);
}

std::size_t watch_worker_limit() {
  static const std::size_t limit = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  return limit;
}


void hand_over_when_quiet(const std::string& path, std::shared_ptr<const WatchContext> context,
                          std::chrono::steady_clock::time_point due) {
  add_pending(path, std::move(context), due);
}

void retry_path_later(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                      std::chrono::milliseconds delay) {
  add_pending(path, std::make_shared<const WatchContext>(WatchContext{db_path, app, {}, {}}), Clock::now() + delay);
}

std::size_t pending_watch_event_count() {
  util::MutexLock lock(queue().mutex);
  return queue().pending.size() + queue().ready.size() + queue().ready_to_read.size();
}

}  // namespace ingestion
