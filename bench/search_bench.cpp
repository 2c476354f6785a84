// Median latency of the chunk search at 100,000 chunks (384-dim random vectors,
// text from a word list) over 10,000 files, in keyword, semantic and hybrid
// mode, on one core; --size=10k, 100k (the default) or 300k chunks, one file per
// ten chunks. The keyword stage is timed from the in-memory index beside the
// bare full-text statement it stands in for; the vector stage reports the
// bytes of vectors a scan of every exact row reads per query as a rate, to
// read against the machine's memory bandwidth, and beside it the search
// through the matrix's compact copy. Targets: hybrid at most 15 ms at 100k, and at
// 300k at most twice the 100k figure. BM_HybridSearchInWritePhases runs 16
// searching threads quietly and then beside each write phase of
// write_phases.hpp, through the connector and the file watcher on a folder
// of their own (--phase-seconds=N, 10 by default), and prints searches/s and
// p99 of each beside the quiet ones (goal: p99 at most 2x, searches/s at
// least 0.7x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "db/agents/access_scopes.hpp"
#include "db/files/watch_roots.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "ingestion/watch/file_watcher.hpp"
#include "mcp_server/server.hpp"
#include "support/free_port.hpp"
#include "write_phases.hpp"
#include "db/core/connection.hpp"
#include "db/core/sqlite.hpp"
#include "db/search/hybrid_search.hpp"
#include "db/schema.hpp"
#include "db/search/keyword_index.hpp"
#include "db/search/vector_index.hpp"
#include "db/search/vector_search.hpp"
#include "embedding/embedder.hpp"
#include "util/background_work.hpp"

namespace {

namespace fs = std::filesystem;

int kChunks = 100'000;
int kFiles = 10'000;
int kPhaseSeconds = 10;
constexpr std::size_t kDim = 384;

// A vocabulary of 4,000 made-up words whose frequencies fall off like a
// natural language's (Zipf), so common words match many chunks and rare
// words few, as in real notes.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    const char* const syllables[] = {"ka", "lo", "mi", "ren", "tu", "sa", "vel", "dor", "pi", "an",
                                     "qua", "ber", "ti", "mon", "ra", "ex", "li", "nor", "fa", "gu"};
    std::vector<std::string> out;
    for (int a = 0; a < 20 && out.size() < 4000; ++a)
      for (int b = 0; b < 20 && out.size() < 4000; ++b)
        for (int c = 0; c < 10 && out.size() < 4000; ++c)
          out.push_back(std::string(syllables[a]) + syllables[b] + syllables[(c * 7 + a) % 20]);
    return out;
  }();
  return words;
}

struct Corpus {
  std::string dir;
  std::string db_path;
};

// The corpus's files are in a watched folder on a drive that is not there
// (nothing on disk holds them), so the file watcher, once it runs, keeps
// their records instead of dropping them as deleted.
std::string corpus_root(const std::string& dir) { return dir + "/away/vault"; }

// Builds the database once per process in a temporary folder.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const char* tmp = std::getenv("TMPDIR");
    out.dir = (fs::path(tmp ? tmp : "/tmp") / ("velmorant-search-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(out.dir);
    ::setenv("VELMORANT_DB_KEY_FILE", (out.dir + "/db.key").c_str(), 1);
    out.db_path = out.dir + "/memory.db";
    if (auto rc = db::init_database(out.db_path); !rc) std::abort();
    auto conn = db::open_connection(out.db_path);
    if (!conn) std::abort();
    (void)conn->exec("BEGIN");
    auto stmt = conn->prepare(
        "INSERT INTO embeddings (chunk_id, content, source_file, created_at, embedding) VALUES (?, ?, ?, ?, ?)");
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    // Zipf over the vocabulary: word k drawn with weight 1 / (k + 1).
    std::vector<double> weights;
    for (std::size_t k = 0; k < vocabulary().size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 1));
    std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
    std::vector<float> v(kDim);
    for (int i = 0; i < kChunks; ++i) {
      std::string text;
      for (int w = 0; w < 60; ++w) text += vocabulary()[word(rng)] + (w % 12 == 11 ? ". " : " ");
      for (auto& x : v) x = normal(rng);
      const auto bytes = embedding::encode_embedding(v);
      const std::string file = corpus_root(out.dir) + "/folder" + std::to_string(i % 100) + "/doc" +
                               std::to_string(i % kFiles) + ".md";
      (void)stmt->reset();
      (void)stmt->bind_all("chunk-" + std::to_string(i), text, file, std::string("2025-01-01 10:00:00"));
      (void)stmt->bind_blob(5, bytes);
      if (!stmt->run()) std::abort();
    }
    (void)conn->exec("COMMIT");
    // The keyword index is built as the program builds it at start.
    (void)db::keyword_index::load_in_background(out.db_path);
    (void)util::wait_for_background_work(std::chrono::minutes(10));
    return out;
  }();
  return c;
}

const db::QueryEmbedder& embedder() {
  static const db::QueryEmbedder embed = [](std::string_view text) { return embedding::fallback_embedding(text); };
  return embed;
}

// Three words of middling frequency (ranks 40, 150 and 600).
std::string query_text() { return vocabulary()[40] + " " + vocabulary()[150] + " " + vocabulary()[600]; }

void run_search(benchmark::State& state, db::SearchMode mode) {
  const auto& c = corpus();
  db::SearchFilters filters;
  filters.mode = mode;
  filters.include_derived = true;
  // The first search loads the vector matrix; it is kept for the rest.
  (void)db::hybrid_search(c.db_path, query_text(), filters, embedder());
  for (auto _ : state) {
    auto hits = db::hybrid_search(c.db_path, query_text(), filters, embedder());
    if (!hits) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(hits);
  }
  if (mode != db::SearchMode::Keyword) {
    state.counters["vector_bytes_per_s"] =
        benchmark::Counter(static_cast<double>(kChunks) * kDim * sizeof(float), benchmark::Counter::kIsIterationInvariantRate,
                           benchmark::Counter::OneK::kIs1024);
    auto conn = db::open_connection(c.db_path);
    if (conn) state.counters["matrix_MiB"] = static_cast<double>(db::vector_index::stats_for(*conn).bytes) / (1 << 20);
  }
}

void BM_KeywordSearch(benchmark::State& state) { run_search(state, db::SearchMode::Keyword); }
void BM_SemanticSearch(benchmark::State& state) { run_search(state, db::SearchMode::Semantic); }
void BM_HybridSearch(benchmark::State& state) { run_search(state, db::SearchMode::Hybrid); }

BENCHMARK(BM_KeywordSearch)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SemanticSearch)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_HybridSearch)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

// The keyword stage alone: the in-memory ranking against the bare full-text
// statement (the best 100 by bm25), which answers the same.
std::vector<std::string> query_terms() { return db::extract_query_terms(query_text()); }
void BM_KeywordStageIndex(benchmark::State& state) {
  const auto& c = corpus();
  auto conn = db::open_connection(c.db_path);
  const auto before = db::keyword_index::stats_for(*conn);
  for (auto _ : state) {
    auto ranked = db::keyword_index::top_matches(*conn, query_terms(), 100);
    if (!ranked || !*ranked) state.SkipWithError("the index did not answer");
    benchmark::DoNotOptimize(ranked);
  }
  const auto after = db::keyword_index::stats_for(*conn);
  state.counters["chunks_scored"] =
      static_cast<double>(after.scored - before.scored) / static_cast<double>(std::max<std::uint64_t>(1, after.answered - before.answered));
  state.counters["index_MiB"] = static_cast<double>(after.postings * 8 + after.chunks * 16) / (1 << 20);
}
void BM_KeywordStageStatement(benchmark::State& state) {
  const auto& c = corpus();
  auto conn = db::open_connection(c.db_path);
  for (auto _ : state) benchmark::DoNotOptimize(db::keyword_index::top_matches_sql(*conn, query_terms(), 100));
}
BENCHMARK(BM_KeywordStageIndex)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_KeywordStageStatement)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

// The vector stage alone: the in-memory scan against the row-by-row scan.
void BM_VectorStageMatrix(benchmark::State& state) {
  const auto& c = corpus();
  auto conn = db::open_connection(c.db_path);
  for (auto _ : state) benchmark::DoNotOptimize(db::vector_similarity_search(*conn, query_text(), embedder()));
  state.counters["vector_bytes_per_s"] = benchmark::Counter(
      static_cast<double>(kChunks) * kDim * sizeof(float), benchmark::Counter::kIsIterationInvariantRate,
      benchmark::Counter::OneK::kIs1024);
}

// The matrix read through its compact copy (scan:1) beside the scan of every
// exact row (scan:0) that gives the same answer, for the stand-in query the
// other benchmarks use (near:0, threshold 0.9999, no row that close) and for a
// query between five stored rows (near:1, threshold 0.35, those five match).
// Reports the exact rows read per search and the compact copy's size.
std::vector<float> query_between_stored_rows(db::Connection& conn) {
  std::vector<float> sum(kDim, 0.0f);
  for (int i : {11, 2'222, 5'555, 7'777, 9'999}) {
    const auto bytes = db::read_chunk_embedding(conn, "chunk-" + std::to_string(i));
    if (!bytes || !*bytes) std::abort();
    const auto v = embedding::decode_embedding(**bytes);
    if (!v || v->size() != kDim) std::abort();
    for (std::size_t d = 0; d < kDim; ++d) sum[d] += (*v)[d];
  }
  return sum;
}
void BM_VectorStageScan(benchmark::State& state) {
  const auto& c = corpus();
  auto conn = db::open_connection(c.db_path);
  const bool compact = state.range(0) == 1;
  const bool near = state.range(1) == 1;
  const auto query = near ? query_between_stored_rows(*conn) : embedder()(query_text()).values;
  const float threshold = near ? db::kSimilarityThreshold : db::kExactRepeatThreshold;
  const auto scan = compact ? db::vector_index::Scan::compact : db::vector_index::Scan::every_row;
  auto search = [&] {
    (void)conn->exec("BEGIN");
    auto matches = db::vector_index::top_matches(*conn, query, threshold, db::kVectorHitsKept,
                                                 db::kMinStoredVectorBytes, scan);
    (void)conn->exec("COMMIT");
    if (!matches) state.SkipWithError("the matrix did not answer");
    return matches ? matches->size() : 0;
  };
  const std::size_t found = search();
  const auto before = db::vector_index::stats_for(*conn);
  for (auto _ : state) benchmark::DoNotOptimize(search());
  const auto after = db::vector_index::stats_for(*conn);
  state.counters["matches"] = static_cast<double>(found);
  state.counters["exact_rows_read"] = static_cast<double>(after.exact_rows_read - before.exact_rows_read) /
                                      static_cast<double>(std::max<std::uint64_t>(1, after.searches - before.searches));
  state.counters["compact_MiB"] = static_cast<double>(after.compact_bytes) / (1 << 20);
}
BENCHMARK(BM_VectorStageScan)->ArgNames({"scan", "near"})->ArgsProduct({{0, 1}, {0, 1}})->Iterations(10)
    ->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_VectorStageTableScan(benchmark::State& state) {
  const auto& c = corpus();
  auto conn = db::open_connection(c.db_path);
  for (auto _ : state) benchmark::DoNotOptimize(db::vector_similarity_scan(*conn, query_text(), embedder()));
}
// The first hybrid search after a start (no vectors in memory, no pooled
// connection): with the vectors loading in the background, as the program
// starts them, it answers from its keywords at once (background:1); beside
// it, the same search loading the vectors itself (background:0), the anchor.
// Target: under 0.5 s.
void BM_FirstSearchAfterStart(benchmark::State& state) {
  const auto& c = corpus();
  db::SearchFilters filters;
  filters.mode = db::SearchMode::Hybrid;
  filters.include_derived = true;
  for (auto _ : state) {
    state.PauseTiming();
    db::vector_index::clear();
    db::keyword_index::clear();
    db::close_idle_connections();
    state.ResumeTiming();
    if (state.range(0) == 1) (void)db::load_vectors_in_background(c.db_path);
    auto hits = db::hybrid_search(c.db_path, query_text(), filters, embedder());
    if (!hits) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(hits);
    state.PauseTiming();
    (void)util::wait_for_background_work(std::chrono::minutes(5));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSearchAfterStart)->ArgName("background")->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_VectorStageMatrix)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VectorStageTableScan)->Unit(benchmark::kMillisecond)->Iterations(2);

// Hybrid search latency while a writer stores chunks as ingestion does (one
// file of 10 chunks per transaction, every 20 ms), against the same searches
// with no writer (Arg 0). Reports p50 and p99 over the iterations, the chunks
// written per second, and the process's memory before, at its peak during and
// after the run, beside the vector matrix's own size; the writer's chunks stay
// behind, so this runs last.
void BM_HybridSearchUnderIngestion(benchmark::State& state) {
  const auto& c = corpus();
  // The peak is counted from here on (writing 5 resets the high-water mark).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before_kb = bench::process_status("VmRSS");
  const bool ingest = state.range(0) != 0;
  db::SearchFilters filters;
  filters.mode = db::SearchMode::Hybrid;
  filters.include_derived = true;
  (void)db::hybrid_search(c.db_path, query_text(), filters, embedder());

  std::atomic<bool> stop = false;
  std::atomic<std::int64_t> written = 0;
  std::atomic<double> writer_cpu_ms = 0;
  std::thread writer;
  if (ingest) {
    writer = std::thread([&] {
      const double cpu_began = bench::thread_cpu_ms();
      static std::atomic<int> next_file = 0;
      std::mt19937 rng(7);
      std::normal_distribution<float> normal;
      std::vector<float> v(kDim);
      while (!stop) {
        const int file_no = next_file++;
        auto conn = db::open_connection(c.db_path);
        if (!conn) std::abort();
        auto tx = db::Transaction::begin(*conn);
        if (!tx) std::abort();
        auto stmt = conn->prepare(
            "INSERT INTO embeddings (chunk_id, content, source_file, created_at, embedding) VALUES (?, ?, ?, ?, ?)");
        for (int k = 0; k < 10; ++k) {
          std::string text;
          for (int w = 0; w < 60; ++w) text += vocabulary()[(file_no * 131 + k * 17 + w * 7) % 4000] + " ";
          for (auto& x : v) x = normal(rng);
          (void)stmt->reset();
          (void)stmt->bind_all("load-" + std::to_string(file_no) + "-" + std::to_string(k), text,
                               c.dir + "/vault/incoming/new" + std::to_string(file_no) + ".md",
                               std::string("2025-01-02 10:00:00"));
          (void)stmt->bind_blob(5, embedding::encode_embedding(v));
          if (!stmt->run()) std::abort();
        }
        if (!tx->commit()) std::abort();
        written += 10;
        writer_cpu_ms = bench::thread_cpu_ms() - cpu_began;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::vector<double> ms;
  const auto began = std::chrono::steady_clock::now();
  const double cpu_began = bench::process_cpu_ms();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto hits = db::hybrid_search(c.db_path, query_text(), filters, embedder());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!hits) state.SkipWithError("search failed");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The process's CPU beside the searches, less the writer's own: what the
  // searches and the keeping up with the writes cost.
  const double cpu_ms = bench::process_cpu_ms() - cpu_began - writer_cpu_ms.load();
  stop = true;
  if (writer.joinable()) writer.join();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  // The run without a writer comes first; the one beside a writer reads against it.
  static double quiet_p50 = 0, quiet_p99 = 0, quiet_cpu = 0;
  const double cpu_per_search = cpu_ms / static_cast<double>(std::max<std::size_t>(1, ms.size()));
  if (!ingest) {
    quiet_p50 = at(0.50);
    quiet_p99 = at(0.99);
    quiet_cpu = cpu_per_search;
  } else if (quiet_p50 > 0) {
    state.counters["p50_x_quiet"] = at(0.50) / quiet_p50;
    state.counters["p99_x_quiet"] = at(0.99) / quiet_p99;
    state.counters["cpu_x_quiet"] = cpu_per_search / quiet_cpu;
  }
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["cpu_ms_per_search"] = cpu_per_search;
  state.counters["chunks_written_per_s"] = static_cast<double>(written) / seconds;
  state.counters["rss_before_MB"] = rss_before_kb / 1024.0;
  state.counters["rss_peak_MB"] = bench::process_status("VmHWM") / 1024.0;
  state.counters["rss_after_MB"] = bench::process_status("VmRSS") / 1024.0;
  auto conn = db::open_connection(c.db_path);
  if (conn) state.counters["matrix_MiB"] = static_cast<double>(db::vector_index::stats_for(*conn).bytes) / (1 << 20);
}
BENCHMARK(BM_HybridSearchUnderIngestion)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// Searches on 16 threads quietly and then beside each write phase: an agent
// appending to one note and an agent creating tasks through the connector,
// new notes copied into a folder and each taken in as the file watcher takes
// in a file that arrived (a call per file), and new notes copied into the
// watched vault, taken in by the program's file watcher itself (its batches,
// on its own threads). The watcher runs through every phase, as in the
// program (it also takes in the task files). Prints searches/s, p99 and the
// searching threads' CPU per search of each phase beside the quiet one's.
// Runs last: the writers' chunks stay behind.
void BM_HybridSearchInWritePhases(benchmark::State& state) {
  const auto& c = corpus();
  const fs::path live = fs::path(c.dir) / "live";
  const fs::path unwatched = fs::path(c.dir) / "unwatched";
  bench::write_note(live / "journal.md", 7u, 120, [](unsigned k) { return vocabulary()[k % 4000]; });
  (void)db::upsert_access_scope(c.db_path, "bench-writer", false, true, true);
  const int port = test_support::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  const bench::SilencedOutput silenced(false);
  // The corpus's folder is a watched one that is missing, then the vault.
  fs::create_directories(corpus_root(c.dir));
  (void)db::add_watch_root(c.db_path, corpus_root(c.dir));
  fs::remove_all(fs::path(corpus_root(c.dir)).parent_path());
  (void)db::add_watch_root(c.db_path, live.string());
  mcp_server::start_server(c.db_path, live.string(), bind, nullptr);
  while (!mcp_server::probe_existing_server(bind)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ingestion::start_file_watcher(live.string(), c.db_path, nullptr)) {
    state.SkipWithError("the file watcher did not start");
    return;
  }
  const auto journal_chunks = [&] {
    auto conn = db::open_connection(c.db_path);
    if (!conn) return std::int64_t{0};
    auto stmt = conn->prepare("SELECT COUNT(*) FROM embeddings WHERE source_file = ?");
    if (!stmt || !stmt->bind(1, (live / "journal.md").string()) || !*stmt->step()) return std::int64_t{0};
    return stmt->column_int(0);
  };
  while (journal_chunks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  db::SearchFilters filters;
  filters.mode = db::SearchMode::Hybrid;
  filters.include_derived = true;
  (void)db::hybrid_search(c.db_path, query_text(), filters, embedder());
  (void)util::wait_for_background_work(std::chrono::minutes(5));

  const std::vector<bench::Phase> writes = {bench::Phase::append, bench::Phase::tasks, bench::Phase::watcher,
                                            bench::Phase::vault};
  const std::size_t phases = bench::phase_count(writes);
  constexpr int kThreads = 16;
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<std::vector<double>>> ms(kThreads, std::vector<std::vector<double>>(phases + 1));
  std::vector<std::vector<double>> cpu_ms(kThreads, std::vector<double>(phases + 1, 0.0));
  std::vector<double> seconds(phases);
  std::vector<long> written(phases);
  std::vector<std::int64_t> chunks_after(phases);
  long copied = 0;
  for (auto _ : state) {
    std::vector<std::thread> searchers;
    for (int t = 0; t < kThreads; ++t) {
      searchers.emplace_back([&, t] {
        for (unsigned i = 0; !stop; ++i) {
          const std::string query = vocabulary()[(t * 131 + i * 17) % 600 + 20] + " " + vocabulary()[(t + i * 7) % 2000 + 100];
          const int at = phase.load();
          const auto t0 = std::chrono::steady_clock::now();
          const double cpu0 = bench::thread_cpu_ms();
          auto hits = db::hybrid_search(c.db_path, query, filters, embedder());
          if (!hits) {
            ++failures;
            continue;
          }
          cpu_ms[t][at] += bench::thread_cpu_ms() - cpu0;
          ms[t][at].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    bench::run_phases(
        kPhaseSeconds, phase,
        [&](bench::Phase p, const std::atomic<bool>& stop_writer, std::atomic<long>& count) {
          const auto word = [](unsigned k) { return vocabulary()[k % 4000]; };
          if (p == bench::Phase::watcher) {
            bench::run_writer(p, port, unwatched, 1000, stop_writer, count, word, [&](const fs::path& path) {
              ingestion::ingest_file_with_status(path.string(), c.db_path, nullptr);
            });
          } else {
            bench::run_writer(p, port, live, 1000, stop_writer, count, word);
            if (p == bench::Phase::vault) copied = count.load();
          }
        },
        [&](std::size_t p, double elapsed, long count) {
          seconds[p] = elapsed;
          written[p] = count;
          chunks_after[p] = -1;
          if (auto conn = db::open_connection(c.db_path)) {
            if (auto stmt = conn->prepare("SELECT COUNT(*) FROM embeddings"); stmt && *stmt->step())
              chunks_after[p] = stmt->column_int(0);
          }
        },
        writes, [&] {
          // The last quiet phase begins once the watcher has indexed every note copied in.
          const auto began = std::chrono::steady_clock::now();
          for (;;) {
            std::int64_t taken = 0;
            if (auto conn = db::open_connection(c.db_path)) {
              auto stmt = conn->prepare("SELECT COUNT(DISTINCT source_file) FROM embeddings WHERE source_file LIKE ?");
              if (stmt && stmt->bind(1, (live / "incoming-%").string()) && *stmt->step()) taken = stmt->column_int(0);
            }
            if (taken >= copied || std::chrono::steady_clock::now() - began > std::chrono::minutes(5)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
    stop = true;
    for (auto& t : searchers) t.join();
  }
  (void)mcp_server::stop_server();
  std::vector<bench::PhaseFigures> figures;
  std::vector<double> cpu_per_search(phases);
  std::fprintf(stderr, "hybrid search at %d chunks, %d threads, %d s per phase, %ld failed:\n", kChunks, kThreads,
               kPhaseSeconds, failures.load());
  for (std::size_t p = 0; p < phases; ++p) {
    std::vector<double> all;
    double cpu = 0;
    for (int t = 0; t < kThreads; ++t) {
      all.insert(all.end(), ms[t][p].begin(), ms[t][p].end());
      cpu += cpu_ms[t][p];
    }
    cpu_per_search[p] = all.empty() ? 0.0 : cpu / static_cast<double>(all.size());
    figures.push_back(bench::figures_of(std::move(all), seconds[p]));
    char extra[160];
    std::snprintf(extra, sizeof extra, ", CPU %.2f ms per search (%.2fx), %lld chunks after", cpu_per_search[p],
                  cpu_per_search[0] > 0 ? cpu_per_search[p] / cpu_per_search[0] : 0.0,
                  static_cast<long long>(chunks_after[p]));
    bench::print_phase(stderr, bench::phase_at(p, writes), figures[p], figures[0], written[p], extra);
    const std::string key = bench::phase_key(bench::phase_at(p, writes));
    state.counters[key + "_per_s"] = figures[p].per_second;
    state.counters[key + "_p99_ms"] = figures[p].p99;
    state.counters[key + "_cpu_ms"] = cpu_per_search[p];
  }
  auto conn = db::open_connection(c.db_path);
  if (conn) {
    const auto k = db::keyword_index::stats_for(*conn);
    const auto v = db::vector_index::stats_for(*conn);
    std::fprintf(stderr,
                 "  keyword index: %llu searches answered (%llu beside changed rows), %llu left to the statement%s, "
                 "%llu rounds, %llu merges; vector matrix: %llu searches beside changed rows, %llu rounds\n",
                 static_cast<unsigned long long>(k.answered), static_cast<unsigned long long>(k.overlaid),
                 static_cast<unsigned long long>(k.statement), bench::statement_reasons(k).c_str(),
                 static_cast<unsigned long long>(k.appends),
                 static_cast<unsigned long long>(k.merges), static_cast<unsigned long long>(v.overlaid),
                 static_cast<unsigned long long>(v.appends));
  }
}
BENCHMARK(BM_HybridSearchInWritePhases)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // --size=10k|100k|300k sets the number of chunks; --phase-seconds=N the length of each write phase.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--phase-seconds=")) {
      kPhaseSeconds = std::atoi(arg.c_str() + 16);
    } else if (arg.starts_with("--size=")) {
      const std::string size = arg.substr(7);
      kChunks = size == "10k" ? 10'000 : size == "300k" ? 300'000 : 100'000;
      kFiles = kChunks / 10;
    } else {
      continue;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!corpus().dir.empty()) fs::remove_all(corpus().dir, ec);
  // The file watcher's threads may still be at work (the folder just went):
  // leave without tearing down what they use under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
