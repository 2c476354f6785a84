// Document pull benchmark: two device-sync nodes in this process (own keys,
// databases, folders and blob stores, on loopback) and a tree of mixed files
// on the first. Measures the first pull of the whole tree by the second node,
// then a pull after one changed file, beside `cp -r` followed by `sync` of
// the same tree (the rate of a plain copy that also reaches the disk).
// Pulled files are durable when the pull reports them (synced before the
// rename). The peak memory is the whole process's, so it bounds each node.
//
//   document_pull_bench [--files=N] [--mib=N] [--folders=N] [--changes=N] [--scan] [--syncthing]
//     defaults: 10000 files, 1024 MiB, 200 folders; most files under 16 KiB,
//     a tenth up to 4 MiB.
//     --changes=N: N pulls after one changed file each (default 5), the
//       median printed.
//     --scan: also times the serving side's scan of its folder (the first
//       one, into an empty manifest, and a rescan with nothing changed) and
//       the first pull with that first scan counted.
//     --syncthing: the same tree and the same one change through two
//       Syncthing instances (the Debian package) in the same run: the whole
//       tree counting its own scan, and the pull after one changed file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_database.hpp"
#include "bench_support.hpp"
#include "support/sync_node.hpp"
#include "syncthing_anchor.hpp"
#include "db/files/watch_roots.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/blob_protocol.hpp"
#include "device_sync/manifest.hpp"
#include "device_sync/manifest_server.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/pull/document_pull.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace device_sync;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using Node = test_support::SyncNode;

// User and system time of the whole process (both nodes, every thread).
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The tree: `files` files in `folders` folders, a tenth of them large, the
// sizes scaled so the total is about `total` bytes.
std::uint64_t make_tree(const fs::path& root, int files, std::uint64_t total, int folders) {
  std::mt19937_64 random(42);
  const int large = std::max(1, files / 10);
  std::uniform_int_distribution<std::uint64_t> small_size(200, 16 * 1024 - 1);
  std::vector<std::uint64_t> sizes(files);
  std::uint64_t small_total = 0;
  for (int i = large; i < files; ++i) small_total += sizes[i] = small_size(random);
  const std::uint64_t large_budget = total > small_total ? total - small_total : 0;
  std::uniform_real_distribution<double> share(0.05, 1.0);
  std::vector<double> weights(large);
  double weight_sum = 0;
  for (auto& w : weights) weight_sum += w = share(random);
  for (int i = 0; i < large; ++i)
    sizes[i] = std::min<std::uint64_t>(4 * 1024 * 1024, static_cast<std::uint64_t>(large_budget * weights[i] / weight_sum));
  std::string buffer(4 * 1024 * 1024, '\0');
  std::uint64_t written = 0;
  for (int i = 0; i < files; ++i) {
    for (std::size_t j = 0; j < sizes[i]; j += 8) {
      const std::uint64_t v = random();
      std::memcpy(buffer.data() + j, &v, std::min<std::size_t>(8, sizes[i] - j));
    }
    const fs::path folder = root / fmt::format("folder-{:03}", i % folders);
    fs::create_directories(folder);
    std::ofstream(folder / fmt::format("file-{:05}.bin", i), std::ios::binary).write(buffer.data(), sizes[i]);
    written += sizes[i];
  }
  return written;
}

// The run's folder goes however the run ends: a normal return or a failure
// returned from main (the bench folders' own clean-up), an exception, or an
// interrupt, termination or hang-up, taken by a thread of its own that
// removes the folder and ends the process with the signal's status. The run
// may fail meanwhile for the files going under it: main waits for that
// thread before it returns. Children (Syncthing, cp) start with these
// signals unblocked.
std::mutex& ending() {
  static std::mutex mutex;
  return mutex;
}

void clean_up_on_signals(const fs::path& base) {
  static sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([base] {
    int received = 0;
    if (::sigwait(&signals, &received) != 0) return;
    ending().lock();  // held until the process ends
    // Threads may still be writing below it: passes until it is gone.
    std::error_code ec;
    for (int pass = 0; pass < 20 && fs::exists(base, ec); ++pass) fs::remove_all(base, ec);
    ::_exit(128 + received);
  }).detach();
}

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "document_pull_bench failed: {}\n", e.what());
  }
  const std::lock_guard waited(ending());
  return status;
}

namespace {

int run(int argc, char** argv) {
  int files = 10'000, mib = 1024, folders = 200;
  int changes = 5;
  bool time_scan = false, syncthing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scan") time_scan = true;
    if (arg == "--syncthing") syncthing = true;
    if (arg.starts_with("--files=")) files = std::atoi(arg.c_str() + 8);
    if (arg.starts_with("--mib=")) mib = std::atoi(arg.c_str() + 6);
    if (arg.starts_with("--folders=")) folders = std::atoi(arg.c_str() + 10);
    if (arg.starts_with("--changes=")) changes = std::max(1, std::atoi(arg.c_str() + 10));
  }
  const fs::path base = bench::bench_folder("document-pull");
  clean_up_on_signals(base);
  Node a(base / "a", test_support::syncing_folder());
  Node b(base / "b", test_support::syncing_folder());
  a.pair_with(b);
  b.pair_with(a);

  const std::uint64_t bytes = make_tree(a.vault, files, static_cast<std::uint64_t>(mib) << 20, folders);
  const double mb = static_cast<double>(bytes) / 1e6;
  ::sync();
  auto start = Clock::now();
  const std::string copy = fmt::format("cp -r '{}' '{}' && sync", a.vault.string(), (base / "cp-copy").string());
  if (std::system(copy.c_str()) != 0) return 1;
  const double cp_s = seconds_since(start);
  fs::remove_all(base / "cp-copy");
  ::sync();

  // The serving side's scan: the first one reads and hashes every file, a
  // second one finds nothing changed.
  double scan_s = 0, rescan_s = 0;
  for (double* took : {&scan_s, &rescan_s}) {
    start = Clock::now();
    if (auto counts = manifest::refresh_sync_manifest(a.vault.string(), a.db_path); !counts) {
      fmt::print(stderr, "manifest refresh failed: {}\n", counts.error());
      return 1;
    }
    *took = seconds_since(start);
  }
  ::sync();

  const BlobsClient client{b.store, b.endpoint};
  if (std::getenv("PULL_BENCH_WARM")) {
    start = Clock::now();
    (void)build_manifest_answer(a.db_path, *a.store);
    fmt::print("serving side imports alone: {:.2f} s\n", seconds_since(start));
  }
  start = Clock::now();
  auto first = pull::pull_documents(client, b.db_path, b.vault.string(), a.id());
  const double first_s = seconds_since(start);
  if (!first || first->downloaded.size() != static_cast<std::size_t>(files)) {
    fmt::print(stderr, "first pull failed: {}\n", first ? util::Json(*first).dump().substr(0, 400) : first.error());
    return 1;
  }

  // One changed file: the watcher's update on the serving side, then a pull.
  const fs::path changed = a.vault / "folder-000" / "file-00000.bin";
  const std::string appended = "one more line\n";
  std::vector<double> change_s;
  const double cpu_before = process_cpu_seconds();
  for (int i = 0; i < changes; ++i) {
    std::ofstream(changed, std::ios::binary | std::ios::app) << appended;
    manifest::update_manifest_for_path(a.db_path, changed.string(), false);
    start = Clock::now();
    auto second = pull::pull_documents(client, b.db_path, b.vault.string(), a.id());
    change_s.push_back(seconds_since(start));
    if (!second || second->downloaded.size() != 1) return 1;
  }
  const double change_cpu_s = (process_cpu_seconds() - cpu_before) / changes;
  std::sort(change_s.begin(), change_s.end());
  const double second_s = change_s[change_s.size() / 2];

  std::optional<bench::SyncthingPair::Figures> anchor;
  if (syncthing) {
    auto measured = bench::SyncthingPair::measure(a.vault, files, base / "syncthing", changed, appended);
    if (!measured) {
      fmt::print(stderr, "syncthing anchor failed: {}\n", measured.error());
      return 1;
    }
    anchor = *measured;
  }

  fmt::print("tree: {} files, {:.1f} MB in {} folders\n", files, mb, folders);
  fmt::print("cp -r + sync:        {:8.2f} s  {:8.1f} MB/s\n", cp_s, mb / cp_s);
  fmt::print("first pull:          {:8.2f} s  {:8.1f} MB/s  ({:.0f}% of cp -r + sync; target 25%)\n", first_s,
             mb / first_s, 100.0 * cp_s / first_s);
  if (time_scan) {
    fmt::print("serving side's first scan:        {:8.2f} s\n", scan_s);
    fmt::print("serving side's rescan, no change: {:8.3f} s\n", rescan_s);
    fmt::print("first scan + first pull:          {:8.2f} s\n", scan_s + first_s);
  }
  if (anchor) {
    fmt::print("syncthing, whole tree with its scan: {:8.2f} s\n", anchor->whole_tree_s);
    fmt::print("  ratio syncthing / ours, scan counted: {:.2f}x (goal >= 3x); without our scan {:.2f}x\n",
               anchor->whole_tree_s / (scan_s + first_s), anchor->whole_tree_s / first_s);
  }
  fmt::print("pull after 1 change: {:8.3f} s  (median of {}; goal under 0.1 s); CPU of both nodes {:.3f} s\n",
             second_s, changes, change_cpu_s);
  if (anchor) fmt::print("syncthing, pull after 1 change: {:8.3f} s\n", anchor->one_change_s);
  fmt::print("peak memory of the process (both nodes): {:.1f} MiB (target under 200 MiB each)\n",
             bench::process_status("VmHWM") / 1024.0);
  fs::remove_all(base);
  return 0;
}

}  // namespace
