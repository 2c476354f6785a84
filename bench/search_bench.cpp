// Median latency of the chunk search at 100,000 chunks (384-dim random vectors,
// text from a word list) over 10,000 files, in keyword, semantic and hybrid
// mode, on one core. The vector stage reports the bytes of vectors it scans per
// query as a rate, to read against the machine's memory bandwidth.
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
#include "db/core/connection.hpp"
#include "db/core/sqlite.hpp"
#include "db/search/hybrid_search.hpp"
#include "db/schema.hpp"
#include "db/search/vector_index.hpp"
#include "db/search/vector_search.hpp"
#include "embedding/embedder.hpp"
#include "util/background_work.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kChunks = 100'000;
constexpr int kFiles = 10'000;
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
      const auto bytes = ingestion::encode_embedding(v);
      const std::string file = out.dir + "/vault/folder" + std::to_string(i % 100) + "/doc" +
                               std::to_string(i % kFiles) + ".md";
      (void)stmt->reset();
      (void)stmt->bind_all("chunk-" + std::to_string(i), text, file, std::string("2025-01-01 10:00:00"));
      (void)stmt->bind_blob(5, bytes);
      if (!stmt->run()) std::abort();
    }
    (void)conn->exec("COMMIT");
    return out;
  }();
  return c;
}

const db::QueryEmbedder& embedder() {
  static const db::QueryEmbedder embed = [](std::string_view text) { return ingestion::fallback_embedding(text); };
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

// The vector stage alone: the in-memory scan against the row-by-row scan.
void BM_VectorStageMatrix(benchmark::State& state) {
  const auto& c = corpus();
  auto conn = db::open_connection(c.db_path);
  for (auto _ : state) benchmark::DoNotOptimize(db::vector_similarity_search(*conn, query_text(), embedder()));
  state.counters["vector_bytes_per_s"] = benchmark::Counter(
      static_cast<double>(kChunks) * kDim * sizeof(float), benchmark::Counter::kIsIterationInvariantRate,
      benchmark::Counter::OneK::kIs1024);
}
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
  std::thread writer;
  if (ingest) {
    writer = std::thread([&] {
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
          (void)stmt->bind_blob(5, ingestion::encode_embedding(v));
          if (!stmt->run()) std::abort();
        }
        if (!tx->commit()) std::abort();
        written += 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::vector<double> ms;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto hits = db::hybrid_search(c.db_path, query_text(), filters, embedder());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!hits) state.SkipWithError("search failed");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop = true;
  if (writer.joinable()) writer.join();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["chunks_written_per_s"] = static_cast<double>(written) / seconds;
  state.counters["rss_before_MB"] = rss_before_kb / 1024.0;
  state.counters["rss_peak_MB"] = bench::process_status("VmHWM") / 1024.0;
  state.counters["rss_after_MB"] = bench::process_status("VmRSS") / 1024.0;
  auto conn = db::open_connection(c.db_path);
  if (conn) state.counters["matrix_MiB"] = static_cast<double>(db::vector_index::stats_for(*conn).bytes) / (1 << 20);
}
BENCHMARK(BM_HybridSearchUnderIngestion)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!corpus().dir.empty()) fs::remove_all(corpus().dir, ec);
  return 0;
}
