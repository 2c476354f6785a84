// Encoder benchmark on a random model of the full all-MiniLM-L6-v2 shape
// (30522 word pieces, hidden 384, 6 layers, 12 heads, 1536), generated at
// start by scripts/make_tiny_bert.py into a temporary folder, at 32, 128 and
// 256 word pieces, on one thread and on one thread per core.
//
// When bench/ort holds onnxruntime-node (cd bench/ort && npm ci --ignore-scripts)
// and Debian's python3-onnx is installed, the same weights run in ONNX Runtime
// too, on the same token sequences, and a table compares the two: median
// times, their ratio and the cosine between the two outputs. The encoder's
// GFLOP/s are printed beside what cblas_sgemm alone reaches on the same
// weight-matrix shapes, and in brackets what the encoder's own packed kernel
// reaches on them: the ceilings for this design.
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "embedding/encoder.hpp"
#include "embedding/packed_gemm.hpp"
#include "embedding/work_pool.hpp"
#include "util/json.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using embedding::BertEncoder;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();
constexpr int kLengths[] = {32, 128, 256};

struct Setup {
  fs::path dir;
  std::optional<BertEncoder> encoder;
  std::map<int, std::vector<std::int32_t>> inputs;
  bool onnx = false;
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return {};
  }
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// FLOPs of one forward pass (multiply-adds count two).
double encoder_flops(const embedding::BertConfig& c, int n) {
  const double h = c.hidden_size, i = c.intermediate_size, l = n;
  const double per_layer = 2 * l * h * 3 * h + 2 * 2 * l * l * h + 2 * l * h * h + 2 * 2 * l * h * i;
  return per_layer * c.num_hidden_layers;
}

double process_cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;  // all threads of the process
};

// Medians of wall and CPU time. On a shared machine the CPU time of a
// one-thread run is the steadier figure. The warm-up passes let the encoder
// try its thread counts (a few passes each) before the timing starts.
Timing median_times(const std::function<void()>& run, int runs) {
  for (int i = 0; i < 16; ++i) run();
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    run();
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(process_cpu_ms() - cpu_start);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

double median_ms(const std::function<void()>& run, int runs) { return median_times(run, runs).wall_ms; }

// cblas_sgemm alone on the encoder's weight products at length n, timed as
// one layer's worth: the most this design can reach on this machine.
double sgemm_gflops(const embedding::BertConfig& c, int n) {
  const int h = c.hidden_size, in = c.intermediate_size;
  std::vector<float> x(n * in, 0.5f), w(in * 3 * h, 0.25f), y(n * 3 * h);
  auto layer = [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, 3 * h, h, 1, x.data(), h, w.data(), h, 1, y.data(), 3 * h);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, h, h, 1, x.data(), h, w.data(), h, 1, y.data(), h);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, in, h, 1, x.data(), h, w.data(), h, 1, y.data(), in);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, h, in, 1, x.data(), in, w.data(), in, 1, y.data(), h);
  };
  y.resize(static_cast<std::size_t>(n) * in);
  const double flops = 2.0 * n * h * (3 * h + h + in) + 2.0 * n * in * h;
  const double ms = median_ms(layer, 50);
  return flops / (ms * 1e6);
}

// The same products through the encoder's own packed kernel.
double packed_gflops(const embedding::BertConfig& c, int n, int threads) {
  const int h = c.hidden_size, in = c.intermediate_size;
  std::vector<float> x(n * in, 0.5f), y(static_cast<std::size_t>(n) * in), bias(in, 0.0f);
  const embedding::PackedWeights qkv(std::vector<float>(3 * h * h, 0.25f), 3 * h, h);
  const embedding::PackedWeights out(std::vector<float>(h * h, 0.25f), h, h);
  const embedding::PackedWeights ff1(std::vector<float>(in * h, 0.25f), in, h);
  const embedding::PackedWeights ff2(std::vector<float>(h * in, 0.25f), h, in);
  auto layer = [&] {
    qkv.multiply(x.data(), h, n, bias.data(), y.data(), 3 * h, threads);
    out.multiply(x.data(), h, n, bias.data(), y.data(), h, threads);
    ff1.multiply(x.data(), h, n, bias.data(), y.data(), in, threads);
    ff2.multiply(x.data(), in, n, bias.data(), y.data(), h, threads);
  };
  const double flops = 2.0 * n * h * (3 * h + h + in) + 2.0 * n * in * h;
  return flops / (median_ms(layer, 50) * 1e6);
}

void use_threads(int threads) {
  embedding::set_encoder_threads(threads);
  openblas_set_num_threads(threads);  // the sgemm ceiling, and the BLAS path where no packed kernel runs
}

void BM_Encode(benchmark::State& state, int threads, int n) {
  use_threads(threads);
  const auto& ids = setup().inputs.at(n);
  for (auto _ : state) {
    auto out = setup().encoder->encode(ids);
    benchmark::DoNotOptimize(out);
  }
  state.counters["GFLOP/s"] = benchmark::Counter(encoder_flops(setup().encoder->config(), n) / 1e9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// ONNX Runtime and ours take turns, `kRounds` times: on a shared machine the
// load moves within seconds, and a ratio is only fair between runs close in
// time. Each figure is the median over the rounds of that round's median:
// with five rounds, bursts that spoil two of them still leave it within the
// range of the other three.
constexpr int kRounds = 5;
constexpr int kRunsPerRound = 15;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare_with_onnx_runtime(int threads) {
  Setup& s = setup();
  use_threads(threads);
  const fs::path script = kSourceDir / "bench/ort/run_ort.cjs";
  const bool have_ort = s.onnx && fs::exists(kSourceDir / "bench/ort/node_modules/onnxruntime-node");
  struct Figures {
    std::vector<double> wall, cpu, ort_wall, ort_cpu, ratio, cpu_ratio;
    std::vector<float> ours;
    std::vector<double> theirs;
  };
  std::map<int, Figures> figures;
  for (int round = 0; round < kRounds; ++round) {
    util::Json ort;
    if (have_ort) {
      auto parsed = util::parse_json(
          run_capture(fmt::format("node {} {} {} {}", quoted(script), quoted(s.dir), threads, kRunsPerRound)));
      if (parsed) ort = *parsed;
    }
    for (int n : kLengths) {
      Figures& f = figures[n];
      const auto& ids = s.inputs.at(n);
      const Timing t = median_times([&] { f.ours = *s.encoder->encode(ids); }, kRunsPerRound);
      f.wall.push_back(t.wall_ms);
      f.cpu.push_back(t.cpu_ms);
      const util::Json* theirs = ort.is_object() ? &ort["lengths"][std::to_string(n)] : nullptr;
      if (theirs == nullptr || !theirs->is_object()) continue;
      f.ort_wall.push_back((*theirs)["median_ms"].get<double>());
      f.ort_cpu.push_back((*theirs)["cpu_median_ms"].get<double>());
      f.ratio.push_back(t.wall_ms / f.ort_wall.back());
      f.cpu_ratio.push_back(t.cpu_ms / f.ort_cpu.back());
      f.theirs = (*theirs)["output"].get<std::vector<double>>();
    }
  }
  std::printf("\n%d thread%s, %s kernel (times in ms: wall median, CPU median in brackets; medians of %d rounds "
              "taken in turn with ONNX Runtime)\n",
              threads, threads == 1 ? "" : "s", embedding::gemm_kernel_name(embedding::packed_gemm_kernel()), kRounds);
  std::printf("%6s %18s %18s %10s %10s %9s %9s %9s\n", "pieces", "ours", "ONNX Runtime", "ours/ORT", "cosine",
              "ours GF/s", "ORT GF/s", "sgemm GF/s");
  std::printf("%6s %18s %18s %10s %10s %9s %9s %9s\n", "", "", "", "", "", "", "", "(kernel)");
  for (int n : kLengths) {
    const Figures& f = figures.at(n);
    const double flops = encoder_flops(s.encoder->config(), n);
    const double peak = sgemm_gflops(s.encoder->config(), n);
    const double kernel = packed_gflops(s.encoder->config(), n, threads);
    const double wall = median_of(f.wall), cpu = median_of(f.cpu);
    if (!f.ratio.empty()) {
      double dot = 0, a = 0, b = 0;
      for (std::size_t i = 0; i < f.theirs.size() && i < f.ours.size(); ++i) {
        dot += f.ours[i] * f.theirs[i];
        a += double(f.ours[i]) * f.ours[i];
        b += f.theirs[i] * f.theirs[i];
      }
      const double ort_wall = median_of(f.ort_wall);
      std::printf("%6d %8.2f [%7.2f] %8.2f [%7.2f] %4.2f [%4.2f] %10.7f %9.1f %9.1f %9.1f (%.1f)\n", n, wall, cpu,
                  ort_wall, median_of(f.ort_cpu), median_of(f.ratio), median_of(f.cpu_ratio), dot / std::sqrt(a * b),
                  flops / (wall * 1e6), flops / (ort_wall * 1e6), peak, kernel);
    } else {
      std::printf("%6d %8.2f [%7.2f] %18s %10s %10s %9.1f %9s %9.1f (%.1f)\n", n, wall, cpu, "-", "-", "-",
                  flops / (wall * 1e6), "-", peak, kernel);
    }
  }
  if (!have_ort) {
    std::printf("(ONNX Runtime not run: install python3-onnx and run `npm ci --ignore-scripts` in bench/ort)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // --no-compare: the encoder's own benchmarks only, for profiling it alone.
  // --chain-rows=N: rows per thread from which layers run as row-block chains
  // (0: never), to time both ways on the same machine.
  bool compare = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    compare = compare && arg != "--no-compare";
    if (arg.starts_with("--chain-rows=")) embedding::set_chain_rows(std::atoi(argv[i] + 13));
  }
  Setup& s = setup();
  s.dir = test_support::make_temp_folder("velmorant-embed-bench-");
  if (s.dir.empty()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  const fs::path script = kSourceDir / "scripts/make_tiny_bert.py";
  s.onnx = std::system("/usr/bin/python3 -c 'import onnx' 2>/dev/null") == 0;
  std::printf("Generating the benchmark model in %s ...\n", s.dir.c_str());
  if (std::system(fmt::format("/usr/bin/python3 {} --full {}{}", quoted(script), quoted(s.dir), s.onnx ? " --onnx" : "")
                      .c_str()) != 0) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }
  auto encoder = BertEncoder::load(s.dir / "config.json", s.dir / "model.safetensors");
  if (!encoder) {
    std::fprintf(stderr, "cannot load the benchmark model: %s\n", encoder.error().c_str());
    return 1;
  }
  s.encoder.emplace(std::move(*encoder));
  std::ifstream in(s.dir / "inputs.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto inputs = *util::parse_json(text.str());
  for (int n : kLengths) s.inputs[n] = inputs[std::to_string(n)].get<std::vector<std::int32_t>>();

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads : {1, cores}) {
    for (int n : kLengths) {
      benchmark::RegisterBenchmark(fmt::format("encode/{}pieces/{}threads", n, threads).c_str(), BM_Encode, threads, n)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (compare) {
    compare_with_onnx_runtime(1);
    compare_with_onnx_runtime(cores);
  }
  fs::remove_all(s.dir);
  return 0;
}
