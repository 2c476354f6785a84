// Memory and time of the connector's list_ingested_files (not part of make
// test): a vault of 20,000 indexed files, 100,000 chunks stored through the
// chunk store as ingestion stores them, the connector started as the program
// starts it, and agents calling the tool with no arguments (its first page
// of 1,000 files, and the total) over loopback: one call alone, then rounds
// of 32 calls at once.
// The agents run in a process of their own, so their replies are not counted
// in the connector's memory. Prints the connector's resident memory above
// idle at its peak and each call's time.
// Targets: 32 calls at once cost < 300 MB above idle, each < 0.5 s.
// Usage: file_inventory_bench [--files=N] [--chunks-per-file=N] [--clients=N] [--rounds=N]
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "db/agents/access_scopes.hpp"
#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "ingestion/index/chunk_store.hpp"
#include "mcp_server/server.hpp"
#include "support/free_port.hpp"
#include "support/temp_folder.hpp"
#include "write_phases.hpp"

namespace {

using bench::word;

// Resident memory now and at its peak since the last reset, in MB.
double rss_mb() { return static_cast<double>(bench::process_status("VmRSS")) / 1024.0; }
double peak_mb() { return static_cast<double>(bench::process_status("VmHWM")) / 1024.0; }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The agents' side, in its own process: on each line from `orders` ("N"),
// N calls at once, each on its own connection; answers each call's
// milliseconds and reply bytes, then "done".
[[noreturn]] void run_agents(int port, int orders, int answers) {
  std::FILE* in = ::fdopen(orders, "r");
  std::FILE* out = ::fdopen(answers, "w");
  int count = 0;
  while (std::fscanf(in, "%d", &count) == 1) {
    std::vector<double> ms(static_cast<std::size_t>(count));
    std::vector<std::size_t> bytes(static_cast<std::size_t>(count));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < count; ++c) {
      threads.emplace_back([&, c] {
        int fd = bench::connect_to(port);
        ready++;
        while (ready.load() < count) std::this_thread::yield();
        std::string buffer;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok =
            fd >= 0 && bench::exchange(fd, bench::tool_call(c, "list_ingested_files", "{}", "bench-agent"), buffer);
        ms[static_cast<std::size_t>(c)] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        bytes[static_cast<std::size_t>(c)] = ok ? buffer.size() : 0;
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < count; ++c)
      std::fprintf(out, "%f %zu\n", ms[static_cast<std::size_t>(c)], bytes[static_cast<std::size_t>(c)]);
    std::fprintf(out, "done\n");
    std::fflush(out);
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20'000, per_file = 5, clients = 32, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* prefix) { return std::atoi(arg.c_str() + std::string(prefix).size()); };
    if (arg.starts_with("--files="))
      files = value("--files=");
    else if (arg.starts_with("--chunks-per-file="))
      per_file = value("--chunks-per-file=");
    else if (arg.starts_with("--clients="))
      clients = value("--clients=");
    else if (arg.starts_with("--rounds="))
      rounds = value("--rounds=");
  }
  const auto dir = std::filesystem::path(test_support::make_temp_folder("velmorant-inventory-bench-"));
  ::setenv("VELMORANT_DB_KEY_FILE", (dir / "db.key").c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);
  const int port = test_support::free_port();

  // The agents' process is started before any thread of this one.
  int orders[2], answers[2];
  if (::pipe(orders) != 0 || ::pipe(answers) != 0) return 1;
  const pid_t agents = ::fork();
  if (agents == 0) {
    ::close(orders[1]);
    ::close(answers[0]);
    run_agents(port, orders[0], answers[1]);
  }
  ::close(orders[0]);
  ::close(answers[1]);
  std::FILE* to_agents = ::fdopen(orders[1], "w");
  std::FILE* from_agents = ::fdopen(answers[0], "r");

  const std::string db_path = (dir / "memory.db").string();
  const auto vault = dir / "vault";
  const auto setup_began = std::chrono::steady_clock::now();
  {
    bench::SilencedOutput quiet;
    if (!db::init_database(db_path)) return 1;
    (void)db::upsert_access_scope(db_path, "bench-agent", false, true, false);
    const ingestion::ChunkEmbedder embed = [](std::span<const std::string> texts) {
      std::vector<std::vector<float>> vectors;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        std::vector<float> v(384);
        for (std::size_t d = 0; d < v.size(); ++d)
          v[d] = static_cast<float>((texts[i].size() * 31 + d * 7) % 97) / 97.0f;
        vectors.push_back(std::move(v));
      }
      return vectors;
    };
    for (int f = 0; f < files; ++f) {
      const auto path = vault / ("area-" + std::to_string(f % 40)) / ("topic-" + std::to_string(f % 23)) /
                        ("document-" + std::to_string(f) + ".md");
      std::vector<std::string> chunks;
      for (int k = 0; k < per_file; ++k) {
        std::string text;
        for (int w = 0; w < 120; ++w) text += word(static_cast<unsigned>(f * 7919 + k * 131 + w * 104729)) + " ";
        chunks.push_back(std::move(text));
      }
      if (!ingestion::store_chunks_with(db_path, path.string(), chunks, {}, embed)) return 1;
    }
  }
  const double setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_began).count();

  const std::string bind = "127.0.0.1:" + std::to_string(port);
  std::fflush(stdout);
  std::FILE* quiet_out = std::freopen("/dev/null", "w", stdout);  // the connector's request lines
  (void)quiet_out;
  mcp_server::start_server(db_path, vault.string(), bind, nullptr);
  while (!mcp_server::probe_existing_server(bind)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Idle as a started program is idle: the writes' connections and freed
  // memory given back.
  db::close_idle_connections();
  ::malloc_trim(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle = rss_mb();

  struct Round {
    int calls = 0;
    double peak_above_idle = 0, after_above_idle = 0, max_ms = 0, median_ms = 0;
    std::size_t reply_bytes = 0;
  };
  auto run_round = [&](int calls) {
    reset_peak();
    std::fprintf(to_agents, "%d\n", calls);
    std::fflush(to_agents);
    Round r;
    r.calls = calls;
    std::vector<double> ms;
    char line[128];
    while (std::fgets(line, sizeof line, from_agents) && std::string(line) != "done\n") {
      double t = 0;
      std::size_t b = 0;
      if (std::sscanf(line, "%lf %zu", &t, &b) == 2) {
        ms.push_back(t);
        r.reply_bytes = std::max(r.reply_bytes, b);
      }
    }
    std::sort(ms.begin(), ms.end());
    r.max_ms = ms.empty() ? 0 : ms.back();
    r.median_ms = ms.empty() ? 0 : ms[ms.size() / 2];
    r.peak_above_idle = peak_mb() - idle;
    r.after_above_idle = rss_mb() - idle;
    return r;
  };
  std::vector<Round> done;
  done.push_back(run_round(1));
  for (int i = 0; i < rounds; ++i) done.push_back(run_round(clients));
  std::fclose(to_agents);
  ::waitpid(agents, nullptr, 0);
  (void)mcp_server::stop_server();

  std::fprintf(stderr,
               "file_inventory_bench: %d files, %d chunks, stored in %.1f s; connector idle at %.0f MB\n"
               "  machine: %u hardware threads\n",
               files, files * per_file, setup_seconds, idle, std::thread::hardware_concurrency());
  bool met = true;
  for (const auto& r : done) {
    std::fprintf(stderr,
                 "  %2d call(s) at once: peak %.0f MB above idle (%.0f MB after), each %.0f ms median, %.0f ms "
                 "slowest; reply %.2f MB\n",
                 r.calls, r.peak_above_idle, r.after_above_idle, r.median_ms, r.max_ms,
                 static_cast<double>(r.reply_bytes) / 1e6);
    if (r.calls == clients) met = met && r.peak_above_idle < 300 && r.max_ms < 500;
  }
  std::fprintf(stderr, "  target (%d at once: < 300 MB above idle, each < 500 ms): %s\n", clients,
               met ? "met" : "NOT met");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
