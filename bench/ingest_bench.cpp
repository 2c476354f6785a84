// Ingestion benchmark: a generated vault of 2,000 Markdown files of about 500
// words each, ingested from a cold start (empty database) through the same
// path a rescan takes (ignore rules, change test, status wrapper, document
// processing, chunk storage, graph links). A random model of the full
// all-MiniLM-L6-v2 shape is generated into the model cache folder first, so
// the real encoder runs.
//
// The files go through the rescan's batch (read-ahead across files: the
// chunks of several files embedded together), each through document
// processing (extraction, chunking, embedding, chunk storage, entity
// extraction, graph links) and the status wrapper's records (file cache row,
// timeline entry), with the embedder wrapped in a timer: the time inside it is
// the embedding share, the rest of the wall time is everything else. Work
// done while the encoder runs (a full batch is embedded on a thread of its
// own) is inside the embedding share; the processor time the adding thread
// spends outside the embedder, overlapped or not, is printed apart. Target:
// everything else under 10% of the total.
//
// The parallel efficiency of embedding: the chunk groups of the first files
// (about 400 chunks), as ingestion handed them to the embedder, are embedded
// again on one thread and on one thread per core, in turn; the rate on all
// cores over the number of cores times the one-thread rate. Target: at least
// 80%. Beside it, in the same rounds, what the machine gives: the product
// kernel on every core at once, each core with rows of its own, against one.
//
//   ingest_bench [--files=N] [--one-at-a-time]
//     --files          files in the vault (default 2000)
//     --one-at-a-time  each file embedded and stored before the next is read,
//                      without read-ahead (the comparison)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "db/files/watch_roots.hpp"
#include "embedding/embedder.hpp"
#include "embedding/packed_gemm.hpp"
#include "embedding/work_pool.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "platform/app_handle.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();
int g_files = 2000;
bool g_one_at_a_time = false;

struct Vault {
  fs::path root;
  fs::path vault;
  std::string db_path;
};

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Words of plain English prose, so the tokenizer sees ordinary word pieces.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {
      "the", "project", "meeting", "notes", "river", "garden", "budget", "quarter", "report", "design",
      "customer", "software", "review", "planning", "travel", "research", "summary", "update", "team", "market",
      "product", "schedule", "analysis", "history", "museum", "kitchen", "recipe", "health", "running", "music",
      "and", "of", "to", "in", "for", "with", "on", "about", "after", "before", "during", "between", "under",
      "important", "new", "small", "large", "early", "late", "careful", "quick", "simple", "detailed", "open"};
  return words;
}

// About 500 words in paragraphs of about 100, with a heading.
std::string markdown_file(std::mt19937& rng, int index) {
  const auto& words = vocabulary();
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string text = fmt::format("# Note {}\n\n", index);
  for (int paragraph = 0; paragraph < 5; ++paragraph) {
    for (int w = 0; w < 100; ++w) {
      text += words[pick(rng)];
      text += (w % 15 == 14) ? ". " : " ";
    }
    text += "\n\n";
  }
  return text;
}

Vault& generated_vault() {
  static Vault v;
  return v;
}

void prepare() {
  Vault& v = generated_vault();
  v.root = fs::path(test_support::make_temp_folder("velmorant-ingest-bench-"));
  v.vault = v.root / "vault";
  fs::create_directories(v.vault);
  setenv("VELMORANT_DB_KEY_FILE", (v.root / "db.key").c_str(), 1);
  setenv("XDG_DATA_HOME", (v.root / "data").c_str(), 1);
  setenv("VELMORANT_MODEL_DOWNLOAD", "0", 1);
  v.db_path = (v.root / "memory.db").string();

  const fs::path model = embedding::models_dir() / "all-MiniLM-L6-v2";
  fs::create_directories(model);
  const std::string command = fmt::format("/usr/bin/python3 '{}' --full '{}' > /dev/null",
                                          (kSourceDir / "scripts" / "make_tiny_bert.py").string(), model.string());
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "could not generate the full-shape model with %s\n", command.c_str());
    std::exit(1);
  }

  std::mt19937 rng(20251216);
  for (int i = 0; i < g_files; ++i) {
    const fs::path folder = v.vault / fmt::format("folder{:02}", i % 40);
    fs::create_directories(folder);
    std::ofstream(folder / fmt::format("note{:04}.md", i)) << markdown_file(rng, i);
  }
  if (!db::init_schema(v.db_path) || !db::add_watch_root(v.db_path, v.vault.string())) {
    std::fprintf(stderr, "could not prepare the database\n");
    std::exit(1);
  }
}

std::vector<std::string> vault_files(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().extension() == ".md") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

constexpr std::size_t kSampleChunks = 360;

// One timed pass: wall time and the process's processor time.
struct Pass {
  double wall_s = 0;
  double cpu_s = 0;
};

struct Efficiency {
  int cores = 1;
  Pass one;  // medians of three by wall time, taken in turn
  Pass all;
  double efficiency = 0;
  // The same for the encoder's own product kernel with nothing shared
  // between threads but the weights: each thread multiplies its own rows,
  // without barriers or hand-overs. What this machine gives all cores at
  // once on this kind of work.
  double machine = 0;
};

// One feed-forward product of a 256-piece sequence (256 x 384 by 384 x 1536),
// `repeats` times on one thread, on each of `threads` threads at once.
double product_seconds(const embedding::PackedWeights& weights, int threads, int repeats) {
  const int m = 256;
  auto run = [&] {
    std::vector<float> a(static_cast<std::size_t>(m) * weights.cols(), 0.5f);
    std::vector<float> c(static_cast<std::size_t>(m) * weights.rows());
    for (int r = 0; r < repeats; ++r) {
      weights.multiply(a.data(), weights.cols(), m, nullptr, c.data(), weights.rows(), 1);
      benchmark::DoNotOptimize(c.data());
    }
  };
  const auto start = Clock::now();
  std::vector<std::thread> running;
  for (int t = 1; t < threads; ++t) running.emplace_back(run);
  run();
  for (auto& t : running) t.join();
  return seconds_since(start);
}

Efficiency embedding_efficiency(const std::vector<std::vector<std::string>>& groups) {
  Efficiency e;
  e.cores = embedding::encoder_threads();
  auto pass = [&](int threads) {
    embedding::set_encoder_threads(threads);
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    for (const auto& g : groups) benchmark::DoNotOptimize(embedding::embed_texts(g));
    return Pass{seconds_since(start), process_cpu_seconds() - cpu_start};
  };
  std::vector<Pass> one, all;
  std::vector<double> product_one, product_all;
  std::vector<float> w(1536 * 384);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 97) * 1e-3f - 0.05f;
  const embedding::PackedWeights weights(std::move(w), 1536, 384);
  constexpr int kRepeats = 40;  // about 0.3 s on one core
  for (int round = 0; round < 3; ++round) {
    one.push_back(pass(1));
    product_one.push_back(product_seconds(weights, 1, kRepeats));
    all.push_back(pass(e.cores));
    product_all.push_back(product_seconds(weights, e.cores, kRepeats));
  }
  std::sort(product_one.begin(), product_one.end());
  std::sort(product_all.begin(), product_all.end());
  e.machine = product_one[1] / product_all[1];
  embedding::set_encoder_threads(0);
  const auto by_wall = [](const Pass& a, const Pass& b) { return a.wall_s < b.wall_s; };
  std::sort(one.begin(), one.end(), by_wall);
  std::sort(all.begin(), all.end(), by_wall);
  e.one = one[1];
  e.all = all[1];
  e.efficiency = e.one.wall_s / (e.all.wall_s * e.cores);
  return e;
}

void BM_IngestVault(benchmark::State& state) {
  Vault& v = generated_vault();
  for (auto _ : state) {
    // Loading the model is part of a cold start, but not of either share.
    const auto load_start = Clock::now();
    benchmark::DoNotOptimize(embedding::embed_text("warm up"));
    const double load_s = seconds_since(load_start);

    double embed_s = 0;
    // Processor time of the adding thread inside the embedder, when it is
    // the one that calls it.
    double caller_embed_cpu_s = 0;
    const std::thread::id caller = std::this_thread::get_id();
    std::size_t chunks = 0;
    std::vector<std::vector<std::string>> sample;  // groups replayed for the efficiency
    std::size_t sampled = 0;
    const ingestion::ChunkEmbedder timed = [&](std::span<const std::string> texts) {
      const auto start = Clock::now();
      const bool on_caller = std::this_thread::get_id() == caller;
      const double cpu_start = on_caller ? thread_cpu_seconds() : 0;
      auto vectors = embedding::embed_texts(texts);
      embed_s += seconds_since(start);
      if (on_caller) caller_embed_cpu_s += thread_cpu_seconds() - cpu_start;
      chunks += texts.size();
      if (sampled < kSampleChunks) {
        sample.emplace_back(texts.begin(), texts.end());
        sampled += texts.size();
      }
      return vectors;
    };

    // The console lines (several per chunk) still get written, to nowhere.
    auto quiet = std::make_unique<bench::SilencedOutput>(false);
    const auto ingest_start = Clock::now();
    const double caller_cpu_start = thread_cpu_seconds();
    {
      ingestion::IngestBatch batch(v.db_path, nullptr, timed);
      for (const std::string& file : vault_files(v.vault)) {
        batch.add(file);
        if (g_one_at_a_time) batch.flush();
      }
    }
    const double total_s = seconds_since(ingest_start);
    const double caller_other_cpu_s = thread_cpu_seconds() - caller_cpu_start - caller_embed_cpu_s;
    quiet.reset();

    const double other_s = std::max(0.0, total_s - embed_s);
    const Efficiency eff = embedding_efficiency(sample);
    state.counters["files"] = g_files;
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["model_load_s"] = load_s;
    state.counters["total_s"] = total_s;
    state.counters["embedding_s"] = embed_s;
    state.counters["other_s"] = other_s;
    state.counters["other_share_pct"] = 100.0 * other_s / total_s;
    state.counters["chunks_per_s"] = chunks / total_s;
    state.counters["efficiency_pct"] = 100.0 * eff.efficiency;
    std::fprintf(stderr,
                 "ingest: %d files, %zu chunks, %.1f s total = %.1f s embedding + %.1f s other (%.1f%% other; "
                 "target < 10%%); model load %.1f s\n",
                 g_files, chunks, total_s, embed_s, other_s, 100.0 * other_s / total_s, load_s);
    // What the steps besides embedding cost, whether or not they ran while
    // the encoder worked: reading, parsing, chunking, storing and records.
    std::fprintf(stderr, "the adding thread outside the embedder: %.2f s processor time\n", caller_other_cpu_s);
    state.counters["caller_other_cpu_s"] = caller_other_cpu_s;
    std::fprintf(stderr,
                 "embedding the first %zu groups (%zu chunks): 1 thread %.2f s, %d threads %.2f s = %.2fx; parallel "
                 "efficiency %.0f%% (anchor: %d x the 1-thread rate; target >= 80%%)\n",
                 sample.size(), sampled, eff.one.wall_s, eff.cores, eff.all.wall_s, eff.one.wall_s / eff.all.wall_s,
                 100.0 * eff.efficiency, eff.cores);
    state.counters["machine_pct"] = 100.0 * eff.machine;
    std::fprintf(stderr,
                 "this machine in the same rounds: the encoder's product kernel on %d threads at once, each with rows "
                 "of its own, runs at %.0f%% of %d x its 1-thread rate; embedding reached %.0f%% of that\n",
                 eff.cores, 100.0 * eff.machine, eff.cores, 100.0 * eff.efficiency / eff.machine);
    // Where other programs hold the cores, the wall-time figure shows the
    // machine; the processor time shows what the threads themselves waste.
    std::fprintf(stderr,
                 "processor time: 1 thread %.2f s (%.1f cores held), %d threads %.2f s (%.1f cores held); the %d "
                 "threads spent %.0f%% of their processor time on work one thread needs\n",
                 eff.one.cpu_s, eff.one.cpu_s / eff.one.wall_s, eff.cores, eff.all.cpu_s,
                 eff.all.cpu_s / eff.all.wall_s, eff.cores, 100.0 * eff.one.cpu_s / eff.all.cpu_s);
  }
}
BENCHMARK(BM_IngestVault)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::run_benchmarks(
      argc, argv, {{"--files=", [](const char* v) { g_files = std::max(1, std::atoi(v)); }},
       {"--one-at-a-time", [](const char*) { g_one_at_a_time = true; }}}, prepare);
  std::error_code ec;
  fs::remove_all(generated_vault().root, ec);
  return rc;
}
