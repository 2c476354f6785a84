// The encoder's work pool: every task of a loop runs once, on no more threads
// than asked, with loops following each other quickly (helpers still busy
// with, or waking late for, the loop before) and with callers on several
// threads at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "embedding/work_pool.hpp"

namespace {

// Loops of different sizes and thread counts back to back, each with its own
// body and counters: a helper that ran a past loop's body, or took a task
// twice, shows as a count other than one.
TEST(WorkPool, EveryTaskOfEveryLoopRunsOnce) {
  struct Case {
    int count, threads;
  };
  const Case cases[] = {{1, 8}, {2, 8}, {7, 3}, {64, 8}, {100, 2}, {513, 8}, {3, 1}, {40, 5}};
  for (int round = 0; round < 200; ++round) {
    for (const Case& c : cases) {
      std::vector<std::atomic<int>> runs(c.count);
      embedding::parallel_for(c.count, c.threads, [&](int i) { runs[i].fetch_add(1); });
      for (int i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 1) << c.count << " tasks, task " << i;
    }
  }
}

TEST(WorkPool, RunsOnAtMostTheThreadsAsked) {
  for (int threads : {1, 2, 3}) {
    std::atomic<int> running{0}, most{0};
    for (int round = 0; round < 50; ++round) {
      embedding::parallel_for(32, threads, [&](int) {
        const int now = running.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        running.fetch_sub(1);
      });
    }
    EXPECT_LE(most.load(), threads);
  }
}

// Callers on several threads at once: each finishes with its own results.
TEST(WorkPool, CallersOnSeveralThreadsEachGetTheirLoop) {
  constexpr int kCallers = 4, kCount = 300;
  std::vector<std::vector<int>> sums(kCallers, std::vector<int>(kCount, 0));
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 100; ++round) {
        embedding::parallel_for(kCount, 8, [&](int i) { sums[t][i] += i + t; });
      }
    });
  }
  for (auto& c : callers) c.join();
  for (int t = 0; t < kCallers; ++t) {
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(sums[t][i], 100 * (i + t)) << t << "," << i;
  }
}

// Two loops at once (a search's query embedding beside a batch): both run on
// the pool, as told by the threads that ran their tasks; the later one is not
// left on its caller's thread alone. Every task waits until both loops have
// had a helper, so the two overlap; a bound ends the wait where one never
// gets it.
TEST(WorkPool, TwoLoopsAtOnceBothRunOnThePool) {
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "a pool of two workers is needed";
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  std::atomic<int> helped_loops{0};
  std::atomic<bool> helped[2] = {false, false};
  const auto encode = [&](int which) {
    const std::thread::id caller = std::this_thread::get_id();
    embedding::parallel_for(64, 2, [&](int) {
      if (std::this_thread::get_id() != caller && !helped[which].exchange(true)) helped_loops.fetch_add(1);
      while (helped_loops.load() < 2 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  };
  std::thread first(encode, 0), second(encode, 1);
  first.join();
  second.join();
  EXPECT_TRUE(helped[0].load()) << "the first loop ran on its caller's thread alone";
  EXPECT_TRUE(helped[1].load()) << "the second loop ran on its caller's thread alone";
}

// More tasks than the pool counts in one word.
TEST(WorkPool, VeryLongLoopsRunEveryTaskOnce) {
  const int count = (1 << 20) + 77;
  std::vector<unsigned char> runs(count, 0);
  embedding::parallel_for(count, 8, [&](int i) { ++runs[i]; });
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), count);
}

}  // namespace

namespace {

// Feeds the tuner passes whose time depends on the thread count as `seconds`
// says, and returns the count it settles on.
int settles_on(int most, const std::function<double(int)>& seconds, int passes = 400) {
  embedding::ThreadTuner tuner;
  int chosen = 0;
  std::map<int, int> counts;
  for (int i = 0; i < passes; ++i) {
    chosen = tuner.choose(128, most);
    tuner.record(128, chosen, most, seconds(chosen));
    if (i >= passes / 2) ++counts[chosen];
  }
  return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

TEST(ThreadTuner, SettlesOnTheFastestChoice) {
  struct Case {
    const char* name;
    int most;
    std::function<double(int)> seconds;
    int want;
  };
  const Case cases[] = {
      {"scales", 8, [](int t) { return 1.0 / t; }, 8},
      {"more threads lose", 8, [](int t) { return 1.0 + 0.1 * t; }, 1},
      {"best in between", 8, [](int t) { return std::abs(t - 4) + 1.0; }, 4},
      {"most not a power of two", 6, [](int t) { return 1.0 / t; }, 6},
      {"one allowed", 1, [](int) { return 1.0; }, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(settles_on(c.most, c.seconds), c.want) << c.name;
}

// The first passes on a choice pay for what later passes find ready: the
// pool's threads starting (the very first pass) and each thread's scratch
// areas (each choice's first pass, more with more threads). The pick made
// once every choice has its passes is still the fastest.
TEST(ThreadTuner, ColdFirstPassesDoNotDecideThePick) {
  embedding::ThreadTuner tuner;
  std::map<int, int> passes;
  int chosen = 0;
  for (int i = 0; i < 12; ++i) {  // three passes each of 1, 2, 4 and 8 threads
    chosen = tuner.choose(64, 8);
    const double cold = (i == 0 ? 4.0 : 0.0) + (passes[chosen]++ == 0 ? 0.5 * chosen : 0.0);
    tuner.record(64, chosen, 8, 1.0 / chosen + cold);
  }
  ASSERT_EQ(passes.size(), 4u);
  EXPECT_EQ(tuner.choose(64, 8), 8);
}

// A machine that gets busy after the pick: the tuner moves to fewer threads.
TEST(ThreadTuner, FollowsAChangeOfLoad) {
  embedding::ThreadTuner tuner;
  int chosen = 0;
  for (int i = 0; i < 50; ++i) {
    chosen = tuner.choose(256, 8);
    tuner.record(256, chosen, 8, 1.0 / chosen);
  }
  EXPECT_EQ(chosen, 8);
  for (int i = 0; i < 2000; ++i) {
    chosen = tuner.choose(256, 8);
    tuner.record(256, chosen, 8, chosen >= 4 ? 10.0 : 1.0 / chosen);
  }
  EXPECT_EQ(tuner.choose(256, 8), 2);
}

}  // namespace
