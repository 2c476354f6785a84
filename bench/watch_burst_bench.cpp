// Watcher burst benchmark: the live watcher running on an empty vault while
// N small Markdown files are created in one burst, as an unpacked archive or a
// sync client would. Reports the most threads and the most memory the process
// held, how long until every file was indexed, how many were still unindexed
// when the wait ended, and how many descriptors of the database stayed open
// once ingestion was idle. The embedder runs on its fallback vector (no model),
// so the figures are the watcher's and the store's, not the encoder's.
//
//   watch_burst_bench [--files=N] [--nofile=N] [--wait=S] [--log=FILE]
//     --files   files created in the burst (default 5000)
//     --nofile  soft limit of open descriptors during the run (default: as is),
//               e.g. 1024 to see files that met a full descriptor table retried
//     --wait    seconds to wait for the index to catch up (default 600)
//     --log     keep the console lines of the run in FILE (default: dropped)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "db/core/sqlite.hpp"
#include "ingestion/watch/file_watcher.hpp"
#include "support/descriptors.hpp"
#include "support/free_port.hpp"
#include "util/background_work.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_files = 5000;
long g_nofile = 0;
int g_wait_s = 600;
std::string g_log = "/dev/null";

long long indexed_files(const std::string& db_path) {
  auto conn = db::open_connection(db_path);
  if (!conn) return -1;
  auto stmt = conn->prepare("SELECT COUNT(*) FROM file_cache");
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int(0);
}

// Up to `most` of the burst's file names that have no file-cache row, so a
// lost file can be looked up in the log.
std::vector<std::string> unindexed_names(const std::string& db_path, const fs::path& vault, int most) {
  std::vector<std::string> out;
  auto conn = db::open_connection(db_path);
  if (!conn) return out;
  auto stmt = conn->prepare("SELECT 1 FROM file_cache WHERE file_path = ?");
  if (!stmt) return out;
  for (int i = 0; i < g_files && static_cast<int>(out.size()) < most; ++i) {
    const std::string name = fmt::format("note{:05}.md", i);
    (void)stmt->reset();
    (void)stmt->bind(1, (vault / name).string());
    if (!stmt->step().value_or(false)) out.push_back(name);
  }
  return out;
}

void BM_WatchBurst(benchmark::State& state) {
  const fs::path root = fs::path(test_support::make_temp_folder("velmorant-burst-bench-"));
  const fs::path vault = root / "vault";
  fs::create_directories(vault);
  setenv("VELMORANT_DB_KEY_FILE", (root / "db.key").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("VELMORANT_MODEL_DOWNLOAD", "0", 1);
  const std::string db_path = (root / "memory.db").string();
  if (!db::init_schema(db_path)) {
    state.SkipWithError("could not create the database");
    return;
  }

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  if (g_nofile > 0) {
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(g_nofile);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }

  for (auto _ : state) {
    // Console lines (several per file) go to the log, by default nowhere.
    auto quiet = std::make_unique<bench::SilencedOutput>(true, g_log);

    ingestion::FileWatcherService service(static_cast<std::uint16_t>(test_support::free_port()));
    const bool started = service.start(vault.string(), db_path, nullptr).has_value();
    util::wait_for_background_work(60s);  // the first rescan of the empty vault

    std::atomic<bool> done{false};
    std::atomic<long> peak_threads{0};
    std::thread monitor([&] {
      while (!done) {
        peak_threads = std::max(peak_threads.load(), bench::process_status("Threads"));
        std::this_thread::sleep_for(10ms);
      }
    });

    const auto start = Clock::now();
    for (int i = 0; i < g_files; ++i) {
      std::ofstream(vault / fmt::format("note{:05}.md", i))
          << fmt::format("# Note {}\n\nA short note about the river garden, number {}.\n", i, i);
    }
    const double burst_s = std::chrono::duration<double>(Clock::now() - start).count();
    long long indexed = 0;
    const auto until = start + std::chrono::seconds(g_wait_s);
    while (Clock::now() < until && (indexed = indexed_files(db_path)) < g_files) std::this_thread::sleep_for(250ms);
    const double catch_up_s = std::chrono::duration<double>(Clock::now() - start).count();
    // What is still queued or running is given time to finish: a file that
    // is indexed late is slow, one that never is was lost.
    util::wait_for_background_work(std::chrono::seconds(g_wait_s));
    const long long indexed_at_rest = indexed_files(db_path);
    done = true;
    monitor.join();
    const int idle_db_fds = test_support::database_descriptors(db_path);
    const auto lost = unindexed_names(db_path, vault, 10);

    quiet.reset();

    const long peak_rss_kb = bench::process_status("VmHWM");
    state.counters["files"] = g_files;
    state.counters["peak_threads"] = static_cast<double>(peak_threads.load());
    state.counters["peak_rss_MB"] = peak_rss_kb / 1024.0;
    state.counters["unindexed"] = static_cast<double>(g_files - indexed);
    state.counters["catch_up_s"] = catch_up_s;
    state.counters["idle_db_fds"] = idle_db_fds;
    state.counters["unindexed_at_rest"] = static_cast<double>(g_files - indexed_at_rest);
    std::fprintf(stderr,
                 "watch burst: watcher %s, %d files written in %.1f s; %lld indexed after %.1f s (%lld unindexed), "
                 "%lld unindexed once all work ended; peak %ld threads (%u cores), peak RSS %.0f MB, %d database "
                 "descriptors open when idle (descriptor limit %s)\n",
                 started ? "running" : "NOT running", g_files, burst_s, indexed, catch_up_s, g_files - indexed,
                 g_files - indexed_at_rest,
                 peak_threads.load(), std::thread::hardware_concurrency(), peak_rss_kb / 1024.0, idle_db_fds,
                 g_nofile > 0 ? std::to_string(g_nofile).c_str() : "unchanged");
    for (const auto& name : lost) std::fprintf(stderr, "  unindexed: %s\n", name.c_str());
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  db::close_idle_connections();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_WatchBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv,
                               {{"--files=", [](const char* v) { g_files = std::max(1, std::atoi(v)); }},
                                {"--nofile=", [](const char* v) { g_nofile = std::atol(v); }},
                                {"--wait=", [](const char* v) { g_wait_s = std::max(1, std::atoi(v)); }},
                                {"--log=", [](const char* v) { g_log = v; }}});
}
