// Clear-database benchmark: a real encrypted database holding what a rescan
// of N small Markdown files stores (chunks and their full-text index, file
// cache rows, graph entities and links, timeline entries), then the wipe that
// clear_database runs. Reports how long the rescan filled it, how long the
// wipe took and how many rows of each kind were left behind. The embedder
// runs on its fallback vector (no model): the figures are the store's.
//
//   clear_database_bench [--files=N] [--chunks=N]
//     --files   Markdown files in the vault (default 10000)
//     --chunks  paragraphs of about 90 words per file, one chunk each (default 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_database.hpp"
#include "bench_support.hpp"
#include "db/core/connection.hpp"
#include "db/clear_data.hpp"
#include "db/core/maintenance.hpp"
#include "db/files/watch_roots.hpp"
#include "ingestion/watch/rescan.hpp"
#include "util/background_work.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_files = 10000;
int g_chunks = 1;

long long count(const std::string& db_path, const std::string& table) {
  auto conn = db::open_connection(db_path);
  if (!conn) return -1;
  auto stmt = conn->prepare("SELECT COUNT(*) FROM " + table);
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int(0);
}

void BM_ClearDatabase(benchmark::State& state) {
  const fs::path root = bench::bench_folder("clear");
  const fs::path vault = root / "vault";
  fs::create_directories(vault);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("VELMORANT_MODEL_DOWNLOAD", "0", 1);
  const std::string db_path = bench::fresh_database("clear");
  for (int i = 0; i < g_files; ++i) {
    std::ofstream out(vault / fmt::format("note{:05}.md", i));
    out << fmt::format("# Note {}\n\nA short note about the river garden and Alice Smith, number {}.\n", i, i);
    for (int p = 1; p < g_chunks; ++p) {
      out << "\n";
      for (int w = 0; w < 90; ++w) out << fmt::format("word{}x{} ", (i * 7 + p * 13 + w) % 5000, p);
      out << "\n";
    }
  }
  if (!db::add_watch_root(db_path, vault.string())) {
    state.SkipWithError("could not add the watch root");
    return;
  }

  for (auto _ : state) {
    state.PauseTiming();
    const auto fill_start = Clock::now();
    {
      // Console lines of the rescan (several per file) go to nowhere.
      bench::SilencedOutput quiet;
      ingestion::start_vault_rescan(db_path, nullptr);
      util::wait_for_background_work(std::chrono::minutes(30));
    }
    const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();
    const long long chunks = count(db_path, "embeddings");
    const long long cached = count(db_path, "file_cache");
    const long long entities = count(db_path, "entities");
    const long long links = count(db_path, "knowledge_graph");
    state.ResumeTiming();

    const auto start = Clock::now();
    const bool cleared = db::clear_all_data(db_path).has_value();
    const double clear_s = std::chrono::duration<double>(Clock::now() - start).count();

    state.PauseTiming();
    const long long left_chunks = count(db_path, "embeddings");
    const long long left_fts = count(db_path, "embeddings_fts");
    const long long left_cached = count(db_path, "file_cache");
    const long long left_entities = count(db_path, "entities");
    const long long left_links = count(db_path, "knowledge_graph");
    state.counters["clear_s"] = clear_s;
    state.counters["fill_s"] = fill_s;
    std::fprintf(stderr,
                 "clear database: %d files filled in %.1f s (%lld chunks, %lld file cache rows, %lld entities, %lld "
                 "links); wipe %s in %.2f s; left: %lld chunks, %lld full-text rows, %lld file cache rows, %lld "
                 "entities, %lld links\n",
                 g_files, fill_s, chunks, cached, entities, links, cleared ? "succeeded" : "FAILED", clear_s,
                 left_chunks, left_fts, left_cached, left_entities, left_links);
    state.ResumeTiming();
  }
  db::close_idle_connections();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ClearDatabase)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv,
                               {{"--files=", [](const char* v) { g_files = std::max(1, std::atoi(v)); }},
                                {"--chunks=", [](const char* v) { g_chunks = std::max(1, std::atoi(v)); }}});
}
