#include "embedding/work_pool.hpp"
#include "util/mutex.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ingestion {

namespace {

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

std::atomic<int> chosen_threads{0};

// How long a worker keeps looking for the next loop before it sleeps. An
// encoder pass runs its loops back to back with a few microseconds of
// single-threaded work between them; waking a sleeping thread costs more than
// that, sleeping sooner than this wastes no more than this.
constexpr auto kSpinFor = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

class WorkPool {
 public:
  static WorkPool& instance() {
    // Never destroyed: workers may still be parked when the process exits.
    static WorkPool* pool = new WorkPool(cores() - 1);
    return *pool;
  }

  bool try_run(int count, int threads, const std::function<void(int)>& body) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    const int helpers = std::min({threads - 1, static_cast<int>(workers_.size()), count - 1});
    if (helpers <= 0) return false;
    {
      util::MutexLock lock(mutex_);
      body_ = &body;
      count_ = count;
      next_.store(0);
      active_ = helpers;
      active_done_.store(helpers, std::memory_order_relaxed);
      wanted_ = helpers;
      generation_.fetch_add(1, std::memory_order_release);
    }
    if (sleeping_.load() > 0) wake_.notify_all();
    drain();
    // The last helper is usually a few microseconds behind: look before
    // sleeping on the condition.
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    while (active_done_.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until) cpu_relax();
    util::MutexLock lock(mutex_);
    done_.wait(lock, [&]() REQUIRES(mutex_) { return active_ == 0; });
    body_ = nullptr;
    return true;
  }

 private:
  explicit WorkPool(int workers) {
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    for (auto& w : workers_) w.detach();
  }

  void drain() {
    for (int i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) (*body_)(i);
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + kSpinFor;
      while (generation_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
        cpu_relax();
      }
      {
        util::MutexLock lock(mutex_);
        ++sleeping_;
        wake_.wait(lock, [&]() REQUIRES(mutex_) { return generation_.load() != seen && wanted_ > 0; });
        --sleeping_;
        seen = generation_.load();
        --wanted_;
      }
      drain();
      util::MutexLock lock(mutex_);
      if (--active_ == 0) done_.notify_one();
      active_done_.store(active_, std::memory_order_release);
    }
  }

  util::Mutex busy_;
  util::Mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any done_;
  std::vector<std::thread> workers_;
  const std::function<void(int)>* body_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  int active_ GUARDED_BY(mutex_) = 0;
  std::atomic<int> active_done_{0};  // active_, for the caller to watch without the lock
  std::atomic<int> sleeping_{0};
  int wanted_ GUARDED_BY(mutex_) = 0;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace

int encoder_threads() {
  const int chosen = chosen_threads.load(std::memory_order_relaxed);
  return chosen > 0 ? chosen : cores();
}

void set_encoder_threads(int threads) { chosen_threads.store(std::max(0, threads), std::memory_order_relaxed); }

void parallel_for(int count, int threads, const std::function<void(int)>& body) {
  if (count <= 0) return;
  if (threads > 1 && count > 1 && WorkPool::instance().try_run(count, threads, body)) return;
  for (int i = 0; i < count; ++i) body(i);
}

}  // namespace ingestion
