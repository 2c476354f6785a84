#include "embedding/work_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/mutex.hpp"

namespace embedding {

namespace {

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

std::atomic<int> chosen_threads{0};

// How long a thread keeps looking for the next loop, or for the last task of
// its loop, before it sleeps. An encoder pass runs its loops back to back
// with a few microseconds of single-threaded work between them; waking a
// sleeping thread costs more than that, sleeping sooner than this wastes no
// more than this.
constexpr auto kSpinFor = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// One word holds the loop's generation, its task count and the next task to
// hand out, so that taking a task is one compare-and-swap that fails for a
// helper still holding a past loop's view: a helper that wakes late (the
// machine is busy, its time slice went elsewhere) finds nothing left to take
// and the caller never waits for it.
constexpr int kIndexBits = 20;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
constexpr int kMaxTasks = static_cast<int>(kIndexMask);

std::uint64_t generation_of(std::uint64_t state) { return state >> (2 * kIndexBits); }
int count_of(std::uint64_t state) { return static_cast<int>((state >> kIndexBits) & kIndexMask); }
int index_of(std::uint64_t state) { return static_cast<int>(state & kIndexMask); }
// The generation after the one in `state`, in the bits the word has for it;
// never 0, which no loop has.
std::uint64_t next_generation(std::uint64_t state) {
  const std::uint64_t next = (generation_of(state) + 1) & ((std::uint64_t{1} << (64 - 2 * kIndexBits)) - 1);
  return next == 0 ? 1 : next;
}

// The seats of a loop carry its generation beside the number left, so a
// helper takes a seat of the loop it is about to help and of no later one.
constexpr int kSeatBits = 32;
std::uint64_t seat_generation(std::uint64_t seats) { return seats >> kSeatBits; }
std::uint64_t seats_left(std::uint64_t seats) { return seats & ((std::uint64_t{1} << kSeatBits) - 1); }

// Loops that may run on the pool at once: callers on several threads (a
// search's query beside a batch, two batches) and a loop started from a task
// of another.
constexpr int kLoopPlaces = 8;

// One loop on the pool: published by its caller, helped by workers that
// took one of its seats.
struct Loop {
  std::mutex taken;  // held by the caller whose loop it is
  std::atomic<std::uint64_t> state{0};
  std::atomic<std::uint64_t> seats{0};
  std::atomic<const std::function<void(int)>*> body{nullptr};
  std::atomic<int> finished{0};
  std::atomic<bool> caller_waiting{false};
  std::condition_variable done;  // with the pool's mutex_
};

class WorkPool {
 public:
  static WorkPool& instance() {
    // Never destroyed: workers may still be parked when the process exits.
    static WorkPool* pool = new WorkPool(cores() - 1);
    return *pool;
  }

  bool try_run(int count, int threads, const std::function<void(int)>& body) {
    Loop* loop = nullptr;
    for (Loop& place : loops_) {
      if (place.taken.try_lock()) {
        loop = &place;
        break;
      }
    }
    if (loop == nullptr) return false;
    std::unique_lock taken(loop->taken, std::adopt_lock);
    // Each loop running asks for its share of the workers: a loop started
    // beside another leaves it half of them, and that one's next loop asks
    // for no more.
    const int running = running_.fetch_add(1) + 1;
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { running.fetch_sub(1); }
    } leave{running_};
    const int share = std::max(1, workers_ / running);
    const int helpers = std::min({threads - 1, share, count - 1});
    if (helpers <= 0) return false;
    const std::uint64_t generation = next_generation(loop->state.load(std::memory_order_relaxed));
    loop->body.store(&body, std::memory_order_relaxed);
    loop->finished.store(0, std::memory_order_relaxed);
    loop->seats.store((generation << kSeatBits) | static_cast<std::uint64_t>(helpers));
    loop->state.store((generation << (2 * kIndexBits)) | (static_cast<std::uint64_t>(count) << kIndexBits));
    published_.fetch_add(1);
    if (const int asleep = sleeping_.load(); asleep > 0) {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < std::min(asleep, helpers); ++i) wake_.notify_one();
    }
    run_tasks(*loop, generation);
    // Only tasks a helper holds are left: usually a few microseconds.
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    while (loop->finished.load(std::memory_order_acquire) != count && std::chrono::steady_clock::now() < until)
      cpu_relax();
    if (loop->finished.load(std::memory_order_acquire) != count) {
      std::unique_lock lock(mutex_);
      loop->caller_waiting.store(true);
      loop->done.wait(lock, [&] { return loop->finished.load() == count; });
      loop->caller_waiting.store(false);
    }
    return true;
  }

 private:
  explicit WorkPool(int workers) : workers_(workers) {
    for (int i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
  }

  // Takes and runs tasks of `generation` of `loop` until none is left.
  void run_tasks(Loop& loop, std::uint64_t generation) {
    std::uint64_t state = loop.state.load(std::memory_order_acquire);
    for (;;) {
      if (generation_of(state) != generation || index_of(state) >= count_of(state)) return;
      if (!loop.state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        continue;
      }
      // The loop cannot end while this task is unfinished, so its body is
      // still the one published with this generation.
      const int count = count_of(state);
      (*loop.body.load(std::memory_order_relaxed))(index_of(state));
      if (loop.finished.fetch_add(1) + 1 == count && loop.caller_waiting.load()) {
        std::lock_guard lock(mutex_);
        loop.done.notify_one();
      }
      state = loop.state.load(std::memory_order_acquire);
    }
  }

  // A seat of the loop's current generation, when one is left and so are
  // tasks; the generation taken, or 0.
  static std::uint64_t take_seat(Loop& loop) {
    const std::uint64_t state = loop.state.load(std::memory_order_acquire);
    const std::uint64_t generation = generation_of(state);
    if (index_of(state) >= count_of(state)) return 0;
    std::uint64_t seats = loop.seats.load(std::memory_order_acquire);
    while (seat_generation(seats) == generation && seats_left(seats) > 0) {
      if (loop.seats.compare_exchange_weak(seats, seats - 1)) return generation;
    }
    return 0;
  }

  // Helps every loop that has a seat left, each until its tasks are taken.
  void help() {
    for (Loop& loop : loops_) {
      if (const std::uint64_t generation = take_seat(loop)) run_tasks(loop, generation);
    }
  }

  void work() {
    for (;;) {
      // Read before looking, so a loop published meanwhile is not slept through.
      const std::uint64_t seen = published_.load(std::memory_order_acquire);
      help();
      const auto until = std::chrono::steady_clock::now() + kSpinFor;
      while (published_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
        cpu_relax();
      }
      if (published_.load(std::memory_order_acquire) == seen) {
        std::unique_lock lock(mutex_);
        sleeping_.fetch_add(1);
        wake_.wait(lock, [&] { return published_.load() != seen; });
        sleeping_.fetch_sub(1);
      }
    }
  }

  const int workers_;
  // Neither guards a member (the loops' state is atomic): each loop's
  // `taken` lets one caller in at a time, and mutex_ pairs with the
  // condition variables only, which stay std::condition_variable because a
  // wake-up is on every loop's path.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<Loop, kLoopPlaces> loops_;
  // Loops published so far: what a worker waits on to change.
  std::atomic<std::uint64_t> published_{0};
  std::atomic<int> running_{0};
  std::atomic<int> sleeping_{0};
};

}  // namespace

int encoder_threads() {
  const int chosen = chosen_threads.load(std::memory_order_relaxed);
  return chosen > 0 ? chosen : cores();
}

void set_encoder_threads(int threads) { chosen_threads.store(std::max(0, threads), std::memory_order_relaxed); }

void parallel_for(int count, int threads, const std::function<void(int)>& body) {
  if (count <= 0) return;
  if (count > kMaxTasks) {
    // More tasks than the pool's word counts: run them in groups.
    const int per_group = (count + kMaxTasks - 1) / kMaxTasks;
    parallel_for((count + per_group - 1) / per_group, threads, [&](int g) {
      for (int i = g * per_group; i < std::min(count, (g + 1) * per_group); ++i) body(i);
    });
    return;
  }
  if (threads > 1 && count > 1 && WorkPool::instance().try_run(count, threads, body)) return;
  for (int i = 0; i < count; ++i) body(i);
}

namespace {

// Every this many passes of a size, one tries a neighbour of the best choice.
constexpr std::uint64_t kTryEvery = 24;
// Passes each choice gets before the first pick.
constexpr int kSettle = 3;
// Weight of the newest pass in a choice's running figure.
constexpr double kNewest = 0.3;

struct Choice {
  int threads = 1;
  double seconds_per_unit = 0;
  int passes = 0;
};

struct SizeClass {
  std::vector<Choice> choices;  // 1, 2, 4, ..., most
  int best = 0;
  std::uint64_t passes = 0;
  bool try_fewer = true;  // which neighbour the next try takes
  bool settled = false;   // every choice has a figure
};

std::vector<Choice> ladder(int most) {
  std::vector<Choice> out;
  for (int t = 1; t < most; t *= 2) out.push_back({t});
  out.push_back({most});
  return out;
}

}  // namespace

struct ThreadTuner::State {
  util::Mutex mutex;
  std::map<std::pair<int, int>, SizeClass> classes GUARDED_BY(mutex);  // (size class, most) -> figures

  SizeClass& find(std::size_t size, int most) REQUIRES(mutex) {
    auto [it, added] = classes.try_emplace({static_cast<int>(std::bit_width(size)), most});
    if (added) {
      it->second.choices = ladder(most);
      it->second.best = static_cast<int>(it->second.choices.size()) - 1;
    }
    return it->second;
  }
};

ThreadTuner::ThreadTuner() : state_(std::make_unique<State>()) {}
ThreadTuner::~ThreadTuner() = default;
ThreadTuner::ThreadTuner(ThreadTuner&&) noexcept = default;
ThreadTuner& ThreadTuner::operator=(ThreadTuner&&) noexcept = default;

int ThreadTuner::choose(std::size_t size, int most) {
  most = std::max(1, most);
  if (most == 1) return 1;
  util::MutexLock lock(state_->mutex);
  SizeClass& c = state_->find(size, most);
  ++c.passes;
  if (!c.settled) {
    // First each choice, most threads first, until every one has a figure.
    const auto fewest = std::min_element(c.choices.rbegin(), c.choices.rend(),
                                         [](const Choice& a, const Choice& b) { return a.passes < b.passes; });
    return fewest->threads;
  }
  const int last = static_cast<int>(c.choices.size()) - 1;
  int other = c.try_fewer ? c.best - 1 : c.best + 1;
  if (other < 0 || other > last) other = c.try_fewer ? c.best + 1 : c.best - 1;
  if (c.passes % kTryEvery != 0) return c.choices[c.best].threads;
  c.try_fewer = !c.try_fewer;
  return c.choices[other].threads;
}

void ThreadTuner::record(std::size_t size, int used, int most, double seconds) {
  most = std::max(1, most);
  if (most == 1 || size == 0) return;
  util::MutexLock lock(state_->mutex);
  SizeClass& c = state_->find(size, most);
  const double figure = seconds / static_cast<double>(size);
  const auto it = std::find_if(c.choices.begin(), c.choices.end(), [&](const Choice& x) { return x.threads == used; });
  if (it == c.choices.end()) return;
  if (it->passes == 0) {
    it->seconds_per_unit = figure;
  } else if (!c.settled) {
    // Until the first pick a choice counts its fastest pass: its first ones
    // pay once for what later passes find ready (the pool's threads
    // starting, their scratch areas, cold caches), most of all on the most
    // threads, which go first; a burst of other work only ever adds time.
    it->seconds_per_unit = std::min(it->seconds_per_unit, figure);
  } else {
    it->seconds_per_unit = (1 - kNewest) * it->seconds_per_unit + kNewest * figure;
  }
  ++it->passes;
  const auto faster = [](const Choice& a, const Choice& b) { return a.seconds_per_unit < b.seconds_per_unit; };
  if (!c.settled) {
    if (std::all_of(c.choices.begin(), c.choices.end(), [](const Choice& x) { return x.passes >= kSettle; })) {
      c.settled = true;
      c.best = static_cast<int>(std::min_element(c.choices.begin(), c.choices.end(), faster) - c.choices.begin());
    }
    return;
  }
  // Later, only a neighbour that has been faster takes over: figures further
  // off are older.
  const int index = static_cast<int>(it - c.choices.begin());
  if (std::abs(index - c.best) == 1 && faster(*it, c.choices[c.best])) c.best = index;
}

}  // namespace embedding
