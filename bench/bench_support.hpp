#pragma once
// What the benchmark programs share: console lines written to nowhere (or a
// log) while a run is measured, their own "--name=value" flags taken off the
// command line before the rest goes to the benchmark library, and the
// process's own memory and thread figures.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Sends standard output (and standard error, when asked) to /dev/null, or to
// the file `target` (made anew, 0600), until it goes out of scope: the
// program's console lines (several per file) are still written, so their
// cost stays in the figures.
class SilencedOutput {
 public:
  explicit SilencedOutput(bool also_stderr = true, const std::string& target = "/dev/null")
      : also_stderr_(also_stderr) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    if (also_stderr_) saved_err_ = ::dup(STDERR_FILENO);
    null_fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(null_fd_, STDOUT_FILENO);
    if (also_stderr_) ::dup2(null_fd_, STDERR_FILENO);
  }
  ~SilencedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::close(saved_out_);
    if (also_stderr_) {
      ::dup2(saved_err_, STDERR_FILENO);
      ::close(saved_err_);
    }
    ::close(null_fd_);
  }
  SilencedOutput(const SilencedOutput&) = delete;
  SilencedOutput& operator=(const SilencedOutput&) = delete;

 private:
  bool also_stderr_;
  int saved_out_ = -1, saved_err_ = -1, null_fd_ = -1;
};

// A flag "<prefix><value>" (prefix such as "--files=") and what to do with its value.
using Flag = std::pair<std::string, std::function<void(const char* value)>>;

// Hands each of `flags` its value; the other arguments go to the benchmark
// library, which then runs the benchmarks.
inline int run_benchmarks(int argc, char** argv, const std::vector<Flag>& flags,
                          const std::function<void()>& before = {}) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    bool taken = false;
    for (const auto& [prefix, take] : flags) {
      if (i > 0 && arg.starts_with(prefix)) {
        take(argv[i] + prefix.size());
        taken = true;
        break;
      }
    }
    if (!taken) rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  if (before) before();
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The number of a /proc/self/status line ("Threads"; "VmRSS", "VmHWM" in kB),
// `missing` when the line is missing.
inline long process_status(const std::string& key, long missing = 0) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return missing;
}

// CPU time in milliseconds: of the calling thread, and of the whole process.
inline double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
inline double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The machine's CPU time so far (/proc/stat, in clock ticks): all of it and
// the part the host gave to others while this guest wanted it (steal). A
// virtual machine whose host is busy loses cores for seconds at a time, and
// phases measured one after another then differ by that alone: the share
// stolen in each phase says which figures can be set beside each other.
struct CpuTicks {
  unsigned long long total = 0, steal = 0;
};
inline CpuTicks cpu_ticks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  CpuTicks t;
  in >> cpu;
  // user nice system idle iowait irq softirq steal (guest time is counted in user)
  for (int field = 0; field < 8; ++field) {
    unsigned long long ticks = 0;
    if (!(in >> ticks)) break;
    t.total += ticks;
    if (field == 7) t.steal = ticks;
  }
  return t;
}
// The share of the machine's CPU time stolen between `from` and `to`, in percent.
inline double steal_percent(const CpuTicks& from, const CpuTicks& to) {
  const auto total = to.total - from.total;
  return total == 0 ? 0.0 : 100.0 * static_cast<double>(to.steal - from.steal) / static_cast<double>(total);
}

}  // namespace bench
