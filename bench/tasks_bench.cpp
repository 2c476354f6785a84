// The task store at 10,000 tasks on one core: a list_tasks page and a
// search_tasks page (the search reads every row), and one maintenance pass
// over 1,000 weekly templates whose instances already exist (the steady
// state of the 300 s loop; the first pass, which inserts them, is reported
// beside it). Targets: each page under 20 ms median, the pass under 1 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "bench_database.hpp"
#include "db/core/connection.hpp"
#include "db/tasks/recurrence.hpp"
#include "db/tasks/tasks.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTasks = 10'000;
constexpr int kTemplates = 1'000;

// Puts the file under the "tasks" name given to the shared helper, so both databases of this
// benchmark are created the same way.
std::string fresh_db(const std::string& name) { return bench::fresh_database("tasks", name); }

// Filled once, by the static's initialiser on the first call, so both page benchmarks read the
// same rows and the inserts stay outside their timed loops. Any failed step aborts the process,
// since timings over a partly filled store would mean nothing.
const std::string& listing_db() {
  static const std::string path = [] {
    const std::string p = fresh_db("listing.db");
    auto conn = db::open_connection(p);
    // One transaction holds all the inserts; without it each of the 10,000 rows would be a commit
    // of its own.
    if (!conn || !conn->exec("BEGIN")) std::abort();
    auto insert = conn->prepare(
        "INSERT INTO tasks (id, title, description, status, due_date, priority, category, linked_outcome_ids, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '[]', ?, ?)");
    if (!insert) std::abort();
    // The row number picks both values. As 5 and 4 share no factor, all 20 pairs occur, 500 tasks
    // each: i = 7 is Blocked (7 % 5 = 2) and low (7 % 4 = 3).
    const char* statuses[] = {"Active", "Completed", "Blocked", "Deferred", "Cancelled"};
    const char* priorities[] = {"critical", "high", "medium", "low"};
    for (int i = 0; i < kTasks; ++i) {
      // Starting at 10 keeps the seconds two digits wide without padding: i = 0 gives :10, i = 49
      // gives :59, and i = 50 is back at :10.
      const std::string stamp = "2025-01-01 00:00:" + std::to_string(10 + i % 50);
      if (!insert->reset() ||
          !insert->bind_all("task-" + std::to_string(i), "Follow up with contact " + std::to_string(i),
                            "Outreach note number " + std::to_string(i) + " about the quarterly plan",
                            std::string(statuses[i % 5]), "2025-" + std::to_string(1 + i % 12) + "-15",
                            std::string(priorities[i % 4]), "outreach", stamp, stamp) ||
          !insert->run())
        std::abort();
    }
    if (!conn->exec("COMMIT")) std::abort();
    return p;
  }();
  return path;
}

void BM_ListTasksPage(benchmark::State& state) {
  const auto& path = listing_db();
  for (auto _ : state) {
    auto r = db::tasks::get_tasks(path, std::string("Active"), 20, 0);
    // The total must count the whole filtered set, 2,000 Active tasks, not the page of 20.
    // Changing the list of statuses means changing this divisor too.
    if (!r || (*r)["total"] != kTasks / 5) state.SkipWithError("list_tasks failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_SearchTasksPage(benchmark::State& state) {
  const auto& path = listing_db();
  for (auto _ : state) {
    auto r = db::tasks::search_tasks(path, "contact 99", 10, 0);
    if (!r || (*r)["total"] == 0) state.SkipWithError("search_tasks failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_MaintenancePass(benchmark::State& state) {
  // Static because the library calls this function again for each repetition, while the
  // initialiser that measures the value runs once.
  static double first_pass_ms = 0;
  static const std::string path = [] {
    const std::string p = fresh_db("recurrence.db");
    auto conn = db::open_connection(p);
    if (!conn || !conn->exec("BEGIN")) std::abort();
    auto insert = conn->prepare(
        "INSERT INTO tasks (id, title, status, start_at, recurrence_rule, linked_outcome_ids) "
        "VALUES (?, ?, 'Active', '2025-01-06 09:00:00', 'FREQ=WEEKLY', '[]')");
    for (int i = 0; i < kTemplates; ++i) {
      if (!insert || !insert->reset() ||
          !insert->bind_all("task-tpl-" + std::to_string(i), "Weekly review " + std::to_string(i)) || !insert->run())
        std::abort();
    }
    if (!conn->exec("COMMIT")) std::abort();
    // The clock starts after the commit: the pass is given only the path, and rows of an open
    // transaction are invisible to other connections.
    const auto start = std::chrono::steady_clock::now();
    db::tasks::run_recurrence_pass(p);
    first_pass_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return p;
  }();
  for (auto _ : state) db::tasks::run_recurrence_pass(path);
  state.counters["first_pass_ms"] = first_pass_ms;
}

BENCHMARK(BM_ListTasksPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTasksPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// A fixed count stops the library from choosing its own: 3 repetitions of 3 iterations time 9
// passes.
BENCHMARK(BM_MaintenancePass)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
