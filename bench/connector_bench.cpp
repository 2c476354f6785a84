// Load test of the connector (not part of make test): 16 clients over
// loopback keep-alive connections post tools/call search_memory in keyword
// mode against a database of 10,000 chunks; prints requests per second and
// latency percentiles. Usage: connector_bench [seconds] [clients]
// [search|ping|ingest|phases] [--hogs=N] ("ping" measures the transport and
// dispatcher alone; "ingest" runs the searches for the given seconds quietly
// and then as long again while a writer stores chunks as ingestion does, and
// prints the p99 of both: the target is at most twice the quiet one; then as
// long again quietly, over the table as ingestion left it, several times the
// size it began with).
// "phases" is a new user's vault as agents use it: 300 notes indexed by the
// file watcher, the clients calling search_memory in its default (hybrid)
// mode, for the given seconds quietly and then in each write phase of
// write_phases.hpp (an agent appending to one note, an agent creating tasks,
// 1,000 new notes copied in; --notes=N and --new-notes=N change the counts)
// and quietly again at the end, over the larger memory once the watcher has
// indexed it all; it prints searches/s
// and p99 of each phase beside the first quiet one (goal: p99 at most 2x,
// searches/s at least 0.7x) and the write-ahead log's size.
// --hogs=N runs N processes that only spin for the length of the measurement,
// so that a loaded machine can be reproduced and loaded figures compared;
// being other processes, they are not counted in the CPU per request.
// Targets: at least 2,000 requests/s, p99 under 25 ms. The CPU time per
// request (the whole process, clients included) is printed beside them, as
// it tells more than the rate on a busy machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/agents/access_scopes.hpp"
#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "db/search/chunk_rows.hpp"
#include "db/search/keyword_index.hpp"
#include "db/search/vector_index.hpp"
#include "db/search/vector_search.hpp"
#include "ingestion/watch/file_watcher.hpp"
#include "mcp_server/server.hpp"
#include "mcp_server/state.hpp"
#include "support/free_port.hpp"
#include "support/temp_folder.hpp"
#include "bench_support.hpp"
#include "write_phases.hpp"

namespace {

constexpr int kChunks = 10'000;
constexpr int kVocabulary = 5'000;

using bench::word;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processes that spin until killed; each dies with the bench too. Forked
// while other threads run, so a child touches nothing but its own loop.
std::vector<pid_t> start_hogs(int count) {
  std::vector<pid_t> pids;
  const pid_t parent = ::getpid();
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stop_hogs(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

using bench::connect_to;

std::int64_t count_of(const std::string& db_path, const std::string& sql) {
  auto conn = db::open_connection(db_path);
  if (!conn) return -1;
  auto stmt = conn->prepare(sql);
  if (!stmt || !*stmt->step()) return -1;
  return stmt->column_int(0);
}

// The "phases" run (see the top of this file).
int run_phases(const std::filesystem::path& dir, int seconds, int clients, int hogs, int notes, int new_notes) {
  const auto vault = dir / "vault";
  const std::string db_path = (dir / "memory.db").string();
  for (int i = 0; i < notes; ++i) bench::write_note(vault / "notes" / ("note-" + std::to_string(i) + ".md"), static_cast<unsigned>(i), 300, word);
  bench::write_note(vault / "journal.md", 7u, 120, word);
  if (auto ok = db::init_schema(db_path); !ok) {
    std::fprintf(stderr, "schema: %s\n", db::fmt_db_error_redacted(ok.error()).c_str());
    return 1;
  }
  (void)db::upsert_access_scope(db_path, "bench-agent", false, true, false);
  (void)db::upsert_access_scope(db_path, "bench-writer", false, true, true);
  const int port = test_support::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  std::fflush(stdout);
  std::FILE* quiet_out = std::freopen("/dev/null", "w", stdout);  // request and ingestion lines
  (void)quiet_out;
  const auto setup_began = std::chrono::steady_clock::now();
  mcp_server::start_server(db_path, vault.string(), bind, nullptr);
  while (!mcp_server::probe_existing_server(bind)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ingestion::start_file_watcher(vault.string(), db_path, nullptr)) {
    std::fprintf(stderr, "the file watcher did not start\n");
    return 1;
  }
  // The watcher's first scan indexes the notes; then the vectors and the
  // keyword index are loaded as the program loads them at start.
  const std::string files = "SELECT COUNT(DISTINCT source_file) FROM embeddings";
  while (count_of(db_path, files) < notes + 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)db::load_vectors_in_background(db_path);
  for (;;) {
    auto conn = db::open_connection(db_path);
    if (conn && db::keyword_index::stats_for(*conn).full_loads > 0 && db::vector_index::stats_for(*conn).full_loads > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_began).count();
  const std::int64_t chunks_at_start = count_of(db_path, "SELECT COUNT(*) FROM embeddings");

  const std::size_t phases = bench::phase_count();
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  // Per client and phase, the latencies of the searches that started in it.
  std::vector<std::vector<std::vector<double>>> latencies(static_cast<std::size_t>(clients),
                                                          std::vector<std::vector<double>>(phases + 1));
  const std::vector<pid_t> hog_pids = start_hogs(hogs);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      std::string buffer;
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        // Two words of notes in the vault, as an agent looks for what it knows is there.
        auto known = [&](long k) {
          const auto note = static_cast<unsigned>((c * 977 + k * 131) % notes), at = static_cast<unsigned>((k * 7 + c) % 300);
          return word(note * 7919u + at * 104729u);
        };
        const std::string query = known(i) + " " + known(i + 1);
        const std::string request = bench::tool_call(i, "search_memory", R"({"query":")" + query + R"("})", "bench-agent");
        const int at = phase.load();
        auto t0 = std::chrono::steady_clock::now();
        if (!bench::exchange_or_reconnect(fd, port, request, buffer)) {
          failures++;
          continue;
        }
        latencies[static_cast<std::size_t>(c)][static_cast<std::size_t>(at)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  struct Done {
    double seconds = 0;
    long writes = 0;
    std::int64_t chunks_after = 0;
    std::uintmax_t wal_bytes = 0;
    std::int64_t log_frames = 0, backfilled = 0;
  };
  std::vector<Done> done(phases);
  std::vector<double> stolen(phases), cpu_ms(phases);
  bench::CpuTicks ticks;
  double cpu_from = 0;
  // Where the machine's and the process's CPU times of a phase count from.
  auto phase_begins = [&] {
    ticks = bench::cpu_ticks();
    cpu_from = bench::process_cpu_ms();
  };
  phase_begins();
  long copied = 0;
  double settle_seconds = 0;
  bench::run_phases(
      seconds, phase,
      [&](bench::Phase p, const std::atomic<bool>& stop_writer, std::atomic<long>& writes) {
        bench::run_writer(p, port, vault, new_notes, stop_writer, writes, word);
        if (p == bench::Phase::watcher) copied = writes.load();
      },
      [&](std::size_t p, double elapsed, long writes) {
        done[p].seconds = elapsed;
        done[p].writes = writes;
        stolen[p] = bench::steal_percent(ticks, bench::cpu_ticks());
        cpu_ms[p] = bench::process_cpu_ms() - cpu_from;
        done[p].chunks_after = count_of(db_path, "SELECT COUNT(*) FROM embeddings");
        std::error_code ec;
        done[p].wal_bytes = std::filesystem::file_size(db_path + "-wal", ec);
        // The log's frames and how many of them a checkpoint could copy back now.
        if (auto conn = db::open_connection(db_path)) {
          if (auto stmt = conn->prepare("PRAGMA wal_checkpoint(PASSIVE)"); stmt && *stmt->step()) {
            done[p].log_frames = stmt->column_int(1);
            done[p].backfilled = stmt->column_int(2);
          }
        }
        phase_begins();
      },
      bench::write_phases(), [&] {
        // The last quiet phase begins once the watcher has indexed every note copied in.
        const auto began = std::chrono::steady_clock::now();
        const std::string incoming = "SELECT COUNT(DISTINCT source_file) FROM embeddings WHERE source_file LIKE '%/incoming-%'";
        while (count_of(db_path, incoming) < copied && std::chrono::steady_clock::now() - began < std::chrono::minutes(5))
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        settle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        phase_begins();
      });
  stop = true;
  for (auto& t : threads) t.join();
  stop_hogs(hog_pids);
  (void)mcp_server::stop_server();

  std::fprintf(stderr,
               "connector_bench (phases: tools/call search_memory, hybrid): %d clients, %d notes (%lld chunks) indexed "
               "in %.1f s, %d s per phase (the watcher took in the rest of its notes in %.1f s before the last), %ld failures\n"
               "  machine: %u hardware threads, %d spinning processes beside the bench\n",
               clients, notes, static_cast<long long>(chunks_at_start), setup_seconds, seconds, settle_seconds, failures.load(),
               std::thread::hardware_concurrency(), hogs);
  std::vector<bench::PhaseFigures> figures;
  for (std::size_t p = 0; p < phases; ++p) {
    std::vector<double> all;
    for (const auto& per_client : latencies) all.insert(all.end(), per_client[p].begin(), per_client[p].end());
    figures.push_back(bench::figures_of(std::move(all), done[p].seconds));
    // The process's CPU, the writer's included (the connector and the watcher run in it).
    char extra[300];
    std::snprintf(extra, sizeof extra,
                  ", %lld chunks after, log %.1f MB (%lld frames, %lld copied back), process CPU %.2f ms per search "
                  "(%.1f cores), host steal %.0f%%",
                  static_cast<long long>(done[p].chunks_after), static_cast<double>(done[p].wal_bytes) / 1e6,
                  static_cast<long long>(done[p].log_frames), static_cast<long long>(done[p].backfilled),
                  figures[p].searches > 0 ? cpu_ms[p] / static_cast<double>(figures[p].searches) : 0.0,
                  done[p].seconds > 0 ? cpu_ms[p] / 1000.0 / done[p].seconds : 0.0, stolen[p]);
    bench::print_phase(stderr, bench::phase_at(p), figures[p], figures[0], done[p].writes, extra);
  }
  auto conn = db::open_connection(db_path);
  if (conn) {
    const auto v = db::vector_index::stats_for(*conn);
    const auto k = db::keyword_index::stats_for(*conn);
    const auto r = db::chunk_row_stats(*conn);
    std::fprintf(stderr,
                 "  vector matrix: %zu rows, %llu full loads, %llu rounds applied, %llu compactions; keyword index: "
                 "%llu full loads, %llu rounds applied, %llu merges, %llu searches answered, %llu left to the "
                 "statement%s; rows held for searches: %zu of chunks, %zu of files, %.1f MB, %.1f%% of look-ups found there\n",
                 v.rows, static_cast<unsigned long long>(v.full_loads), static_cast<unsigned long long>(v.appends),
                 static_cast<unsigned long long>(v.compactions), static_cast<unsigned long long>(k.full_loads),
                 static_cast<unsigned long long>(k.appends), static_cast<unsigned long long>(k.merges),
                 static_cast<unsigned long long>(k.answered), static_cast<unsigned long long>(k.statement), bench::statement_reasons(k).c_str(), r.rows, r.files,
                 static_cast<double>(r.bytes) / 1e6,
                 r.hits + r.misses > 0 ? 100.0 * static_cast<double>(r.hits) / static_cast<double>(r.hits + r.misses) : 0.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int hogs = 0, notes = 300, new_notes = 1000;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--hogs=")) {
      hogs = std::atoi(arg.c_str() + 7);
    } else if (arg.starts_with("--notes=")) {
      notes = std::atoi(arg.c_str() + 8);
    } else if (arg.starts_with("--new-notes=")) {
      new_notes = std::atoi(arg.c_str() + 12);
    } else {
      args.push_back(arg);
    }
  }
  const int seconds = args.size() > 0 ? std::atoi(args[0].c_str()) : 10;
  const int clients = args.size() > 1 ? std::atoi(args[1].c_str()) : 16;
  const bool ping = args.size() > 2 && args[2] == "ping";
  const bool ingest = args.size() > 2 && args[2] == "ingest";
  const auto dir = std::filesystem::path(test_support::make_temp_folder("velmorant-connector-bench-"));
  std::filesystem::create_directories(dir);
  ::setenv("VELMORANT_DB_KEY_FILE", (dir / "db.key").c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);
  if (args.size() > 2 && args[2] == "phases") {
    const int rc = run_phases(dir, seconds, clients, hogs, notes, new_notes);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // The file watcher's threads, and the rounds its commits start, may still
    // be at work (the folder just went): leave without tearing down what they
    // use under them.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  const std::string db_path = (dir / "memory.db").string();
  if (auto ok = db::init_schema(db_path); !ok) {
    std::fprintf(stderr, "schema: %s\n", db::fmt_db_error_redacted(ok.error()).c_str());
    return 1;
  }
  {
    auto conn = db::open_connection(db_path);
    (void)conn->exec("BEGIN");
    auto stmt = conn->prepare("INSERT INTO embeddings (chunk_id, content, source_file) VALUES (?, ?, ?)");
    for (int i = 0; i < kChunks; ++i) {
      std::string content;
      for (int w = 0; w < 60; ++w) content += word(static_cast<unsigned>((i * 7919u + w * 104729u) % kVocabulary)) + " ";
      content += "entry" + std::to_string(i);
      (void)stmt->reset();
      (void)stmt->bind_all("chunk-" + std::to_string(i), content, (dir / ("doc" + std::to_string(i / 20) + ".md")).string());
      (void)stmt->run();
    }
    (void)conn->exec("COMMIT");
  }
  (void)db::upsert_access_scope(db_path, "bench-agent", false, true, false);

  const int port = test_support::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  std::fflush(stdout);
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);  // the connector's request lines
  (void)quiet;
  mcp_server::start_server(db_path, dir.string(), bind, nullptr);
  while (!mcp_server::probe_existing_server(bind)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The keyword index is built in the background at the first search: the
  // measurement starts once it answers, not while the statement stands in.
  (void)db::keyword_index::load_in_background(db_path);
  for (;;) {
    auto conn = db::open_connection(db_path);
    if (conn && db::keyword_index::stats_for(*conn).full_loads > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::atomic<bool> stop{false};
  // 0: quiet; 1: ingestion; 2: quiet again at the size ingestion left.
  std::atomic<int> phase{0};
  std::atomic<long> failures{0};
  // Per client: the quiet phase's latencies, then the ingestion phase's, then
  // those of the quiet phase after it.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::vector<double>> during(static_cast<std::size_t>(clients));
  std::vector<std::vector<double>> after(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const std::vector<pid_t> hog_pids = start_hogs(hogs);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_at_start = cpu_seconds();
  // At the start of the quiet phase, of ingestion, of the quiet phase after it, and at the end.
  std::vector<bench::CpuTicks> ticks = {bench::cpu_ticks()};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      std::string buffer;
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const std::string body =
            ping ? std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) + R"(,"method":"ping"})"
                 : std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) +
                       R"(,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":")" +
                       word(static_cast<unsigned>((c * 977 + i * 131) % kVocabulary)) + R"(","mode":"keyword"}}})";
        const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench-agent\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        auto t0 = std::chrono::steady_clock::now();
        if (!bench::exchange_or_reconnect(fd, port, request, buffer)) {
          failures++;
          continue;
        }
        const int now_in = phase.load(std::memory_order_relaxed);
        (now_in == 0 ? latencies : now_in == 1 ? during : after)[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double quiet_cpu = cpu_seconds() - cpu_at_start;
  // Ingestion: one file of 20 chunks per transaction, as the chunk store
  // writes them, with no pause between files.
  std::atomic<long> written{0};
  std::atomic<double> writer_cpu_ms{0};
  std::thread writer;
  double quiet_elapsed = 0, busy_cpu = 0, busy_elapsed = 0, after_cpu = 0;
  if (ingest) {
    quiet_elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    phase = 1;
    ticks.push_back(bench::cpu_ticks());
    const double busy_cpu_from = cpu_seconds();
    writer = std::thread([&] {
      struct OwnCpu {
        std::atomic<double>& ms;
        ~OwnCpu() { ms = bench::thread_cpu_ms(); }
      } own_cpu{writer_cpu_ms};
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      for (int file = 0; std::chrono::steady_clock::now() < until; ++file) {
        auto conn = db::open_connection(db_path);
        if (!conn || !conn->exec("BEGIN IMMEDIATE")) continue;
        {
          auto stmt = conn->prepare("INSERT INTO embeddings (chunk_id, content, source_file) VALUES (?, ?, ?)");
          for (int k = 0; stmt && k < 20; ++k) {
            std::string content;
            for (int w = 0; w < 60; ++w)
              content += word(static_cast<unsigned>((file * 31u + k * 7919u + w * 104729u) % kVocabulary)) + " ";
            (void)stmt->reset();
            (void)stmt->bind_all("new-" + std::to_string(file) + "-" + std::to_string(k), content,
                                 (dir / ("incoming" + std::to_string(file) + ".md")).string());
            if (stmt->run()) ++written;
          }
        }
        (void)conn->exec("COMMIT");
      }
    });
    writer.join();
    // The searches' share: the writer's own CPU is what ingestion costs.
    busy_cpu = cpu_seconds() - busy_cpu_from - writer_cpu_ms.load() / 1000.0;
    // Searches during ingestion read a table that grows as they go; the same
    // searches on the table as ingestion left it tell that apart from what
    // the writer itself costs them.
    busy_elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - quiet_elapsed;
    phase = 2;
    ticks.push_back(bench::cpu_ticks());
    const double after_cpu_from = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    after_cpu = cpu_seconds() - after_cpu_from;
  }
  ticks.push_back(bench::cpu_ticks());
  stop = true;
  for (auto& t : threads) t.join();
  stop_hogs(hog_pids);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)mcp_server::stop_server();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct_of = [](const std::vector<double>& v, double p) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  auto pct = [&](double p) { return pct_of(all, p); };
  const double measured = ingest ? quiet_elapsed : elapsed;
  std::fprintf(stderr,
               "connector_bench (%s): %d clients, %d chunks, %.1f s, %zu requests, %ld failures\n"
               "  throughput %.0f requests/s (target >= 2000)\n"
               "  latency p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 25 ms)\n"
               "  CPU %.3f ms per request (process, clients included)\n"
               "  machine: %u hardware threads, %d spinning processes beside the bench, host steal %.0f%%\n",
               ping ? "ping" : "tools/call search_memory, keyword", clients, kChunks, measured, all.size(),
               failures.load(), static_cast<double>(all.size()) / measured, pct(0.50), pct(0.99),
               all.empty() ? 0.0 : all.back(),
               all.empty() ? 0.0 : 1000.0 * quiet_cpu / static_cast<double>(all.size()), std::thread::hardware_concurrency(),
               hogs, bench::steal_percent(ticks[0], ticks[1]));
  if (ingest) {
    std::vector<double> busy, calm;
    for (auto& l : during) busy.insert(busy.end(), l.begin(), l.end());
    for (auto& l : after) calm.insert(calm.end(), l.begin(), l.end());
    std::sort(busy.begin(), busy.end());
    std::sort(calm.begin(), calm.end());
    const double busy_seconds = busy_elapsed;
    const double calm_seconds = elapsed - quiet_elapsed - busy_elapsed;
    std::fprintf(stderr,
                 "  during ingestion (%.0f chunks/s written): %zu requests, %.0f requests/s, p50 %.2f ms, p99 %.2f "
                 "ms, max %.2f ms, host steal %.0f%%\n"
                 "  CPU %.3f ms per request during ingestion (process less the writer)\n"
                 "  p99 during / quiet: %.2f (target <= 2)\n",
                 static_cast<double>(written.load()) / busy_seconds, busy.size(),
                 static_cast<double>(busy.size()) / busy_seconds, pct_of(busy, 0.50), pct_of(busy, 0.99),
                 busy.empty() ? 0.0 : busy.back(), bench::steal_percent(ticks[1], ticks[2]),
                 busy.empty() ? 0.0 : 1000.0 * busy_cpu / static_cast<double>(busy.size()),
                 pct(0.99) > 0 ? pct_of(busy, 0.99) / pct(0.99) : 0.0);
    std::fprintf(stderr,
                 "  quiet after ingestion (%lld chunks): %zu requests, %.0f requests/s, p50 %.2f ms, p99 %.2f ms, "
                 "CPU %.3f ms per request, host steal %.0f%%\n"
                 "  p99 during / quiet at the final size: %.2f\n",
                 static_cast<long long>(count_of(db_path, "SELECT COUNT(*) FROM embeddings")), calm.size(),
                 static_cast<double>(calm.size()) / calm_seconds, pct_of(calm, 0.50), pct_of(calm, 0.99),
                 calm.empty() ? 0.0 : 1000.0 * after_cpu / static_cast<double>(calm.size()),
                 bench::steal_percent(ticks[2], ticks[3]), pct_of(calm, 0.99) > 0 ? pct_of(busy, 0.99) / pct_of(calm, 0.99) : 0.0);
  }
  if (auto conn = db::open_connection(db_path); conn && !ping) {
    const auto k = db::keyword_index::stats_for(*conn);
    std::fprintf(stderr,
                 "  keyword index: %llu full loads, %llu rounds applied, %llu merges, %llu searches answered (%llu "
                 "beside changed rows), %llu left to the statement%s\n",
                 static_cast<unsigned long long>(k.full_loads), static_cast<unsigned long long>(k.appends),
                 static_cast<unsigned long long>(k.merges), static_cast<unsigned long long>(k.answered),
                 static_cast<unsigned long long>(k.overlaid), static_cast<unsigned long long>(k.statement),
                 bench::statement_reasons(k).c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
