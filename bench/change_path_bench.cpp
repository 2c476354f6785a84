// The change path under searches: how a file's change reaches the index
// while others read it, through the real file watcher, the real connector
// and an encrypted database in a temporary folder. The embedder runs on its
// fallback vector (no model), so the figures are the store's, not the
// encoder's.
//
//   BM_NoteSavedByAnEditor/300, /2000: a settled note of that many chunks
//     gets one line appended, as an editor's save, 10 times; a second thread
//     counts the note's rows statement by statement throughout. Prints the
//     fewest rows it saw and how long it saw 0 (before issue 52: 300 -> 0 ->
//     300 for 28-65 ms per save; 0 rows for 0.21-0.85 s at 2,000).
//   BM_FolderMovedOut: 2,000 notes of 5 chunks in one folder beside 100 others,
//     16 searchers; the folder is moved out of the vault. Prints the seconds
//     until no row of it is left, how many distinct row counts a reader saw
//     on the way (1: one commit), and the searchers' p99 beside the quiet
//     one (before: 214 s; goal 2 s, p99 at most 2x).
//   BM_MassDeleteBesideSearchesAndAnAgent: 200 kept notes and big/ of 110
//     notes of 550 chunks; 16 agents searching through the connector and one
//     agent writing notes; big/ is deleted. Prints the "database is locked"
//     lines of the console, the rows of big/ left 10 s after, the agent's
//     notes that the index lost, the largest write-ahead log and the search
//     p99 beside the quiet one (before: 134 lines, 550 stale chunks in one of
//     two runs, 469 MB of log, p99 156 ms -> 6.0-9.9 s).
//   BM_WritesThenSearches: one agent rewriting, deleting and re-creating 10
//     notes in a loop through the connector (each again within ~0.5 s) while
//     16 searchers check every answer against the writer's log. Prints the
//     answers that showed a note after its deletion had answered, or an
//     older version after an update had (before: 76 and 15), and the
//     watcher's re-index lines for the agent's notes (before: one per write).
//
//   change_path_bench [--big-notes=N] [--big-chunks=N] [--folder-files=N] [--seconds=N] [--searchers=N]
//                     [--log=FILE]
//     --searchers  threads searching beside the folder move (default 16)
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench_support.hpp"
#include "db/agents/access_scopes.hpp"
#include "db/core/connection.hpp"
#include "db/core/sqlite.hpp"
#include "db/files/watch_roots.hpp"
#include "db/schema.hpp"
#include "db/search/hybrid_search.hpp"
#include "device_sync/manifest.hpp"
#include "embedding/embedder.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "ingestion/watch/file_watcher.hpp"
#include "ingestion/watch/rescan.hpp"
#include "mcp_server/server.hpp"
#include "support/free_port.hpp"
#include "util/background_work.hpp"
#include "util/json.hpp"
#include "write_phases.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_big_notes = 110;
int g_big_chunks = 550;
int g_folder_files = 2000;
int g_seconds = 10;
int g_searchers = 16;
std::string g_log;

// The figures, printed once the runs are done (the console of a run goes to
// its log).
std::string g_report;
std::mutex g_report_mutex;

template <typename... Args>
void report(fmt::format_string<Args...> format, Args&&... args) {
  std::lock_guard lock(g_report_mutex);
  g_report += fmt::format(format, std::forward<Args>(args)...);
}

std::string word(unsigned k) {
  static const char* const syllables[] = {"ka",  "lo",  "mi", "ren", "tu", "sa", "vel", "dor", "pi", "an",
                                          "qua", "ber", "ti", "mon", "ra", "ex", "li",  "nor", "fa", "gu"};
  return std::string(syllables[k % 20]) + syllables[(k / 20) % 20] + syllables[(k / 400) % 20];
}

// A note that the chunker cuts into about `chunks` chunks (paragraphs of
// about 900 characters, which it keeps apart).
std::string note_of(const std::string& token, int chunks, unsigned seed) {
  std::string text = "# " + token + "\n\n";
  for (int c = 0; c < chunks; ++c) {
    std::string paragraph = token + " part " + std::to_string(c) + ":";
    for (unsigned w = 0; paragraph.size() < 900; ++w) paragraph += " " + word(seed * 7919u + c * 131u + w * 17u);
    text += paragraph + ".\n\n";
  }
  return text;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

long long scalar(const std::string& db_path, const std::string& sql, const std::string& bind = {}) {
  auto conn = db::open_connection(db_path);
  if (!conn) return -1;
  auto stmt = conn->prepare(sql);
  if (!stmt) return -1;
  if (!bind.empty() && !stmt->bind(1, bind)) return -1;
  auto row = stmt->step();
  if (!row || !*row) return -1;
  return stmt->column_int(0);
}

long long rows_below(const std::string& db_path, const std::string& folder) {
  return scalar(db_path, "SELECT COUNT(*) FROM embeddings WHERE source_file >= ?1 || '/' AND source_file < ?1 || '0'",
                folder);
}

std::uintmax_t log_bytes(const std::string& db_path) {
  std::error_code ec;
  const auto bytes = fs::file_size(db_path + "-wal", ec);
  return ec ? 0 : bytes;
}

// A vault, its database, the watcher on a port of its own and, when asked,
// the connector; the console goes to a log that the figures read.
struct Rig {
  fs::path dir;
  fs::path vault;
  std::string db_path;
  std::string log_path;
  int connector_port = 0;
  std::unique_ptr<ingestion::FileWatcherService> watcher;
  std::unique_ptr<bench::SilencedOutput> silenced;

  explicit Rig(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp ? tmp : "/tmp") / fmt::format("velmorant-change-bench-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    vault = dir / "vault";
    fs::create_directories(vault);
    ::setenv("VELMORANT_DB_KEY_FILE", (dir / "db.key").c_str(), 1);
    db_path = (dir / "memory.db").string();
    if (!db::init_database(db_path)) std::abort();
    (void)db::add_watch_root(db_path, vault.string());
    log_path = g_log.empty() ? (dir / "console.log").string() : g_log;
    silenced = std::make_unique<bench::SilencedOutput>(true, log_path);
  }
  ~Rig() {
    if (connector_port != 0) (void)mcp_server::stop_server();
    watcher.reset();
    (void)util::wait_for_background_work(std::chrono::minutes(2));
    silenced.reset();
    db::close_idle_connections();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void start_watcher() {
    // The sync manifest follows the watcher and the rescans, as the program wires it.
    ingestion::manifest_update_hook.set([](const std::string& db, const std::string& path, bool removed) {
      (void)device_sync::manifest::update_manifest_for_path(db, path, removed);
    });
    ingestion::sync_folder_upkeep_hook.set(device_sync::manifest::run_manifest_upkeep);
    watcher = std::make_unique<ingestion::FileWatcherService>(static_cast<std::uint16_t>(test_support::free_port()));
    if (!watcher->start(vault.string(), db_path, nullptr)) std::abort();
  }
  void start_connector() {
    connector_port = test_support::free_port();
    const std::string bind = "127.0.0.1:" + std::to_string(connector_port);
    mcp_server::start_server(db_path, vault.string(), bind, nullptr);
    while (!mcp_server::probe_existing_server(bind)) std::this_thread::sleep_for(20ms);
  }
  // Waits until `done` holds (at most `limit`).
  template <typename Done>
  bool await(Done&& done, std::chrono::seconds limit = std::chrono::seconds(900)) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Console lines holding `text`.
  long lines_with(const std::string& text) const {
    std::fflush(stdout);
    std::fflush(stderr);
    std::ifstream in(log_path);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    return n;
  }
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------------------

void BM_NoteSavedByAnEditor(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  Rig rig("editor");
  const fs::path note = rig.vault / "journal.md";
  std::string text = note_of("journal", chunks, 3);
  write_file(note, text);
  rig.start_watcher();
  const std::string path = note.string();
  if (!rig.await([&] { return scalar(rig.db_path, "SELECT COUNT(*) FROM file_cache WHERE file_path = ?", path) == 1; }))
    std::abort();
  const long long settled = scalar(rig.db_path, "SELECT COUNT(*) FROM embeddings WHERE source_file = ?", path);

  std::atomic<bool> stop{false};
  long long fewest = settled;
  double zero_ms = 0;
  long samples = 0;
  std::thread counter([&] {
    auto conn = db::open_connection(rig.db_path);
    auto stmt = conn->prepare("SELECT COUNT(*) FROM embeddings WHERE source_file = ?");
    bool at_zero = false;
    Clock::time_point zero_since{};
    while (!stop) {
      (void)stmt->reset();
      (void)stmt->bind(1, path);
      auto row = stmt->step();
      if (!row || !*row) continue;
      const long long n = stmt->column_int(0);
      ++samples;
      fewest = std::min(fewest, n);
      if (n == 0 && !at_zero) {
        at_zero = true;
        zero_since = Clock::now();
      }
      if (n != 0 && at_zero) {
        zero_ms += ms_since(zero_since);
        at_zero = false;
      }
    }
  });
  double save_ms = 0;
  for (auto _ : state) {
    for (int save = 0; save < 10; ++save) {
      const std::string before = std::to_string(
          scalar(rig.db_path, "SELECT COUNT(*) FROM timeline_events WHERE content LIKE 'Indexed journal.md%'"));
      text += "\nOne more line, save " + std::to_string(save) + ".\n";
      const auto t0 = Clock::now();
      std::ofstream(note, std::ios::binary | std::ios::app) << "\nOne more line, save " << save << ".\n";
      (void)rig.await([&] {
        return std::to_string(scalar(
                   rig.db_path, "SELECT COUNT(*) FROM timeline_events WHERE content LIKE 'Indexed journal.md%'")) !=
               before;
      });
      save_ms += ms_since(t0);
    }
  }
  stop = true;
  counter.join();
  report(
      "note of {} chunks saved 10 times: fewest rows seen {} (of {} samples), {:.0f} ms at 0 rows in all; {:.0f} ms "
      "from a save to its commit on average\n",
      settled, fewest, samples, zero_ms, save_ms / 10);
  state.counters["fewest_rows"] = static_cast<double>(fewest);
  state.counters["ms_at_zero"] = zero_ms;
}
BENCHMARK(BM_NoteSavedByAnEditor)->Arg(300)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------

// 16 threads searching until stopped, each latency filed under the phase
// running when it began.
struct Searchers {
  std::atomic<bool> stop{false};
  std::atomic<int> phase{0};
  std::vector<std::vector<std::vector<double>>> ms;
  std::vector<std::thread> threads;
  std::atomic<long> failures{0};

  Searchers(const std::string& db_path, int phases) : ms(g_searchers, std::vector<std::vector<double>>(phases)) {
    db::SearchFilters filters;
    filters.mode = db::SearchMode::Hybrid;
    for (int t = 0; t < g_searchers; ++t) {
      threads.emplace_back([this, db_path, filters, t] {
        const db::QueryEmbedder embed = [](std::string_view text) { return embedding::fallback_embedding(text); };
        for (unsigned i = 0; !stop; ++i) {
          const int at = phase.load();
          const auto t0 = Clock::now();
          auto hits = db::hybrid_search(db_path, word(t * 131 + i * 17) + " " + word(i * 7 + 400), filters, embed);
          if (!hits) ++failures;
          ms[t][at].push_back(ms_since(t0));
        }
      });
    }
  }
  void end() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  bench::PhaseFigures figures(int at, double seconds) const {
    std::vector<double> all;
    for (const auto& per : ms) all.insert(all.end(), per[at].begin(), per[at].end());
    return bench::figures_of(all, seconds);
  }
};

void BM_FolderMovedOut(benchmark::State& state) {
  Rig rig("folder");
  for (int i = 0; i < 100; ++i) write_file(rig.vault / fmt::format("kept-{}.md", i), note_of("kept", 5, i));
  for (int i = 0; i < g_folder_files; ++i)
    write_file(rig.vault / "work" / fmt::format("sub-{}", i % 20) / fmt::format("note-{}.md", i),
               note_of("work", 5, 1000 + i));
  rig.start_watcher();
  const std::string work = (rig.vault / "work").string();
  const long long files = g_folder_files + 100;
  if (!rig.await([&] { return scalar(rig.db_path, "SELECT COUNT(*) FROM file_cache") >= files; })) std::abort();
  (void)util::wait_for_background_work(std::chrono::minutes(5));
  const long long rows = rows_below(rig.db_path, work);

  Searchers searchers(rig.db_path, 2);
  std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
  double seconds_to_zero = 0;
  std::set<long long> counts;
  const fs::path outside = rig.dir / "outside";
  for (auto _ : state) {
    searchers.phase = 1;
    const auto t0 = Clock::now();
    fs::rename(work, outside);
    while (true) {
      const long long n = rows_below(rig.db_path, work);
      counts.insert(n);
      if (n == 0 || ms_since(t0) > 600'000) break;
      std::this_thread::sleep_for(5ms);
    }
    seconds_to_zero = ms_since(t0) / 1000;
  }
  searchers.end();
  const auto quiet = searchers.figures(0, g_seconds);
  const auto moving = searchers.figures(1, std::max(seconds_to_zero, 0.001));
  std::vector<long long> shown(counts.rbegin(), counts.rend());
  if (shown.size() > 12) shown.resize(12);
  report(
      "folder of {} files ({} chunks) moved out: rows gone in {:.2f} s, {} distinct row counts seen on the way "
      "({}{}); search p99 {:.1f} ms quiet, {:.1f} ms meanwhile ({:.2f}x), {} failed searches\n",
      g_folder_files, rows, seconds_to_zero, counts.size(), fmt::join(shown, ", "), counts.size() > 12 ? ", ..." : "",
      quiet.p99, moving.p99, quiet.p99 > 0 ? moving.p99 / quiet.p99 : 0.0, searchers.failures.load());
  state.counters["seconds_to_zero"] = seconds_to_zero;
  state.counters["p99_ratio"] = quiet.p99 > 0 ? moving.p99 / quiet.p99 : 0.0;
}
BENCHMARK(BM_FolderMovedOut)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------

// The structured answer of a tools/call reply, or null.
util::Json structured(const std::string& reply) {
  const auto body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return nullptr;
  try {
    auto json = util::Json::parse(reply.substr(body + 4));
    if (!json.contains("result")) return nullptr;
    return json["result"].value("structuredContent", util::Json());
  } catch (...) {
    return nullptr;
  }
}

std::string json_text(const std::string& text) { return util::Json(text).dump(); }

void BM_MassDeleteBesideSearchesAndAnAgent(benchmark::State& state) {
  Rig rig("massdelete");
  for (int i = 0; i < 200; ++i) write_file(rig.vault / fmt::format("kept-{}.md", i), note_of("kept", 3, i));
  for (int i = 0; i < g_big_notes; ++i)
    write_file(rig.vault / "big" / fmt::format("big{}.md", i), note_of(fmt::format("big{}", i), g_big_chunks, 500 + i));
  for (int a = 0; a < 17; ++a) (void)db::upsert_access_scope(rig.db_path, fmt::format("agent{}", a), false, true, true);
  rig.start_watcher();
  rig.start_connector();
  const std::string big = (rig.vault / "big").string();
  if (!rig.await([&] { return scalar(rig.db_path, "SELECT COUNT(*) FROM file_cache") >= 200 + g_big_notes; }))
    std::abort();
  (void)util::wait_for_background_work(std::chrono::minutes(10));
  const long long big_rows = rows_below(rig.db_path, big);

  // 16 agents searching through the connector; one writing notes.
  std::atomic<bool> stop{false};
  std::atomic<int> phase{0};
  std::vector<std::vector<std::vector<double>>> ms(16, std::vector<std::vector<double>>(2));
  std::atomic<long> failed_searches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      int fd = bench::connect_to(rig.connector_port);
      std::string buffer;
      for (unsigned i = 0; !stop; ++i) {
        const std::string request = bench::tool_call(
            i, "search_memory",
            R"({"query":)" + json_text(word(t * 131 + i * 17) + " big" + std::to_string(i % 110)) + "}",
            fmt::format("agent{}", t));
        const int at = phase.load();
        const auto t0 = Clock::now();
        if (!bench::exchange_or_reconnect(fd, rig.connector_port, request, buffer)) ++failed_searches;
        ms[t][at].push_back(ms_since(t0));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::vector<std::string> written;
  std::mutex written_mutex;
  threads.emplace_back([&] {
    int fd = bench::connect_to(rig.connector_port);
    std::string buffer;
    for (int i = 0; !stop; ++i) {
      const std::string name = fmt::format("agent-notes/note-{}.md", i);
      const std::string request =
          bench::tool_call(i, "create_document",
                           R"({"filename":)" + json_text(name) + R"(,"content":)" +
                               json_text(note_of(fmt::format("agentnote{}", i), 4, 9000 + i)) + "}",
                           "agent16");
      if (bench::exchange_or_reconnect(fd, rig.connector_port, request, buffer)) {
        std::lock_guard lock(written_mutex);
        written.push_back((rig.vault / name).string());
      }
      std::this_thread::sleep_for(50ms);
    }
    if (fd >= 0) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
  double seconds_to_zero = 0;
  std::uintmax_t largest_log = 0;
  const long locked_before = rig.lines_with("database is locked");
  for (auto _ : state) {
    phase = 1;
    const auto t0 = Clock::now();
    fs::remove_all(big);
    while (rows_below(rig.db_path, big) > 0 && ms_since(t0) < 600'000) {
      largest_log = std::max(largest_log, log_bytes(rig.db_path));
      std::this_thread::sleep_for(20ms);
    }
    seconds_to_zero = ms_since(t0) / 1000;
    // The agents go on a while after.
    for (int i = 0; i < 10 * 50; ++i) {
      largest_log = std::max(largest_log, log_bytes(rig.db_path));
      std::this_thread::sleep_for(20ms);
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  (void)util::wait_for_background_work(std::chrono::minutes(2));
  const long long stale_rows = rows_below(rig.db_path, big);
  const long long stale_cache = scalar(
      rig.db_path, "SELECT COUNT(*) FROM file_cache WHERE file_path >= ?1 || '/' AND file_path < ?1 || '0'", big);
  const long long stale_manifest =
      scalar(rig.db_path, "SELECT COUNT(*) FROM sync_manifest WHERE relative_path LIKE 'big/%' AND deleted_at IS NULL");
  const long long manifest_rows = scalar(rig.db_path, "SELECT COUNT(*) FROM sync_manifest");
  long lost = 0;
  {
    std::lock_guard lock(written_mutex);
    for (const auto& path : written)
      lost += scalar(rig.db_path, "SELECT COUNT(*) FROM embeddings WHERE source_file = ?", path) == 0;
  }
  const long locked = rig.lines_with("database is locked") - locked_before;
  const long scope_failures = rig.lines_with("Failed to look up/create agent scope");
  const long manifest_failures = rig.lines_with("failed to update sync manifest");
  std::vector<double> quiet_ms, delete_ms;
  for (const auto& per : ms) {
    quiet_ms.insert(quiet_ms.end(), per[0].begin(), per[0].end());
    delete_ms.insert(delete_ms.end(), per[1].begin(), per[1].end());
  }
  const auto quiet = bench::figures_of(quiet_ms, g_seconds);
  const auto deleting = bench::figures_of(delete_ms, seconds_to_zero + 10);
  report(
      "big/ of {} notes ({} chunks) deleted beside 16 searching agents and one writing: rows gone in {:.2f} s; {} "
      "\"database is locked\" lines ({} agent scope, {} manifest); {} chunks, {} cache rows and {} live manifest rows "
      "(of {}) of big/ left after; {} of {} agent notes missing; largest log {:.0f} MB; search p99 {:.1f} ms quiet, "
      "{:.1f} ms meanwhile ({:.2f}x), "
      "max {:.0f} ms; {} failed requests\n",
      g_big_notes, big_rows, seconds_to_zero, locked, scope_failures, manifest_failures, stale_rows, stale_cache,
      stale_manifest, manifest_rows, lost, written.size(), static_cast<double>(largest_log) / 1e6, quiet.p99,
      deleting.p99, quiet.p99 > 0 ? deleting.p99 / quiet.p99 : 0.0, deleting.max, failed_searches.load());
  state.counters["locked_lines"] = static_cast<double>(locked);
  state.counters["stale_rows"] = static_cast<double>(stale_rows);
}
BENCHMARK(BM_MassDeleteBesideSearchesAndAnAgent)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------

// One write of a note as the writer logged it: when it began, when its
// answer came, and what the note holds after it (its version; -1: deleted).
struct Write {
  Clock::time_point began, answered;
  int version;
};

void BM_WritesThenSearches(benchmark::State& state) {
  Rig rig("races");
  for (int a = 0; a < 17; ++a) (void)db::upsert_access_scope(rig.db_path, fmt::format("agent{}", a), false, true, true);
  rig.start_watcher();
  rig.start_connector();
  constexpr int kNotes = 10;
  std::mutex log_mutex;
  std::vector<std::vector<Write>> log(kNotes);
  std::atomic<bool> stop{false};
  std::atomic<long> after_delete{0}, older_version{0}, checked{0};

  // The token of note k and the text of its version v.
  auto token = [](int k) { return fmt::format("racenote{}", k); };
  auto content = [&](int k, int v) { return fmt::format("{} version{} {}", token(k), v, word(k * 97 + v)); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      int fd = bench::connect_to(rig.connector_port);
      std::string buffer;
      for (unsigned i = 0; !stop; ++i) {
        const int k = static_cast<int>((i + t) % kNotes);
        const std::string request =
            bench::tool_call(i, "search_memory", R"({"query":)" + json_text(token(k)) + R"(,"mode":"keyword"})",
                             fmt::format("agent{}", t));
        const auto began = Clock::now();
        if (!bench::exchange_or_reconnect(fd, rig.connector_port, request, buffer)) continue;
        const auto ended = Clock::now();
        const util::Json body = structured(buffer);
        if (body.is_null()) continue;
        // What the answer shows of note k: its version, or -1 when absent.
        int shown = -1;
        for (const auto& hit : body.value("results", util::Json::array())) {
          if (!hit["content_snippet"].is_string()) continue;
          const std::string text = hit["content_snippet"].get<std::string>();
          if (text.find(token(k) + " version") == std::string::npos) continue;
          shown = std::atoi(text.c_str() + text.find(" version") + 8);
        }
        // Allowed: the state the last write answered before the search began
        // left, or one a write that began before it ended made.
        std::lock_guard lock(log_mutex);
        const auto& writes = log[k];
        int settled = -1;
        bool allowed = false;
        for (const Write& w : writes) {
          if (w.answered <= began) settled = w.version;
          if (w.began < ended && w.answered > began) allowed = allowed || w.version == shown;
        }
        allowed = allowed || settled == shown;
        ++checked;
        if (allowed) continue;
        if (settled == -1)
          ++after_delete;
        else
          ++older_version;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto _ : state) {
    int fd = bench::connect_to(rig.connector_port);
    std::string buffer;
    std::vector<int> version(kNotes, 0);
    std::vector<bool> exists(kNotes, false);
    const auto until = Clock::now() + std::chrono::seconds(g_seconds * 3);
    for (long i = 0; Clock::now() < until; ++i) {
      const int k = static_cast<int>(i % kNotes);
      const std::string name = fmt::format("races/{}.md", token(k));
      std::string request;
      int after;
      if (!exists[k]) {
        after = ++version[k];
        request = bench::tool_call(i, "create_document",
                                   R"({"filename":)" + json_text(name) + R"(,"content":)" +
                                       json_text(content(k, after)) + R"(,"overwrite":true})",
                                   "agent16");
      } else if (i % 3 == 2) {
        after = -1;
        request = bench::tool_call(i, "delete_document",
                                   R"({"filename":)" + json_text(name) + R"(,"remove_from_disk":true})", "agent16");
      } else {
        after = ++version[k];
        request = bench::tool_call(
            i, "update_document",
            R"({"filename":)" + json_text(name) + R"(,"content":)" + json_text(content(k, after)) + "}", "agent16");
      }
      // Logged before it is sent: a search may see it before its answer
      // comes. One that did not answer stays in flight for good.
      std::size_t at;
      {
        std::lock_guard lock(log_mutex);
        log[k].push_back({Clock::now(), Clock::time_point::max(), after});
        at = log[k].size() - 1;
      }
      if (!bench::exchange_or_reconnect(fd, rig.connector_port, request, buffer)) continue;
      const util::Json answer = structured(buffer);
      if (answer.is_null() || answer.value("status", "") == "error") continue;
      exists[k] = after != -1;
      std::lock_guard lock(log_mutex);
      log[k][at].answered = Clock::now();
    }
    if (fd >= 0) ::close(fd);
  }
  stop = true;
  for (auto& t : threads) t.join();
  (void)util::wait_for_background_work(std::chrono::minutes(1));
  long writes = 0;
  for (const auto& w : log) writes += static_cast<long>(w.size());
  const long reindexed = rig.lines_with("Ingesting or updating changed file: " + (rig.vault / "races").string());
  report(
      "{} agent writes of {} notes beside 16 searchers: {} answers checked, {} showed a note after its deletion had "
      "answered, {} an older version after an update had; {} watcher re-indexes of the agent's notes\n",
      writes, kNotes, checked.load(), after_delete.load(), older_version.load(), reindexed);
  state.counters["after_delete"] = static_cast<double>(after_delete.load());
  state.counters["older_version"] = static_cast<double>(older_version.load());
  state.counters["watcher_reindexes"] = static_cast<double>(reindexed);
}
BENCHMARK(BM_WritesThenSearches)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VELMORANT_MODEL_DOWNLOAD", "0", 1);
  const int rc = bench::run_benchmarks(argc, argv,
                                       {{"--big-notes=", [](const char* v) { g_big_notes = std::atoi(v); }},
                                        {"--big-chunks=", [](const char* v) { g_big_chunks = std::atoi(v); }},
                                        {"--folder-files=", [](const char* v) { g_folder_files = std::atoi(v); }},
                                        {"--seconds=", [](const char* v) { g_seconds = std::atoi(v); }},
                                        {"--searchers=", [](const char* v) { g_searchers = std::atoi(v); }},
                                        {"--log=", [](const char* v) { g_log = v; }}});
  std::fputs(g_report.c_str(), stdout);
  return rc;
}
