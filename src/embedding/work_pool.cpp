#include "embedding/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ingestion {

namespace {

class WorkPool {
 public:
  static WorkPool& instance() {
    // Never destroyed: workers may still be parked when the process exits.
    static WorkPool* pool = new WorkPool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) - 1);
    return *pool;
  }

  bool try_run(int count, int threads, const std::function<void(int)>& body) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    const int helpers = std::min({threads - 1, static_cast<int>(workers_.size()), count - 1});
    if (helpers <= 0) return false;
    {
      std::lock_guard lock(mutex_);
      body_ = &body;
      count_ = count;
      next_.store(0);
      active_ = helpers;
      wanted_ = helpers;
      ++generation_;
    }
    wake_.notify_all();
    drain();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return active_ == 0; });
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
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen && wanted_ > 0; });
        seen = generation_;
        --wanted_;
      }
      drain();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::mutex busy_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  const std::function<void(int)>* body_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  int active_ = 0;
  int wanted_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace

void parallel_for(int count, int threads, const std::function<void(int)>& body) {
  if (count <= 0) return;
  if (threads > 1 && count > 1 && WorkPool::instance().try_run(count, threads, body)) return;
  for (int i = 0; i < count; ++i) body(i);
}

}  // namespace ingestion
