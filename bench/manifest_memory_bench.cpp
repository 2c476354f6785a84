// Memory of a pull from a peer whose manifest is huge: a peer announces
// 150,000 entries (the array form, so they fit the 16 MiB answer cap), all of
// one small blob, and the second node pulls them for real (150,000 files
// written). Prints the process's resident memory before the pull, its peak
// during the pull and what stays after it.
//
//   manifest_memory_bench [--entries=N]    default 150000
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_database.hpp"
#include "support/sync_node.hpp"
#include "bench_support.hpp"
#include "db/core/connection.hpp"
#include "db/files/watch_roots.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/answer_frame.hpp"
#include "device_sync/blob_protocol.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/pull/document_pull.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace device_sync;

using Node = test_support::SyncNode;

double mib(long kib) { return kib / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  int entries = 150'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--entries=")) entries = std::atoi(arg.c_str() + 10);
  }
  const fs::path base = bench::bench_folder("manifest-memory");
  const std::string content = "one blob for every entry\n";
  const std::string hash = blob_hash_text(util::blake3(content));
  std::string answer = "[";
  for (int i = 0; i < entries; ++i)
    answer += fmt::format("{}[\"d{}/e{}.md\",\"{}\",false,1700000000]", i ? "," : "", i % 300, i, hash);
  answer += "]";
  answer.shrink_to_fit();
  const ProtocolHandler serve = [&answer](std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, std::string>> {
    co_return co_await serve_answer_frame(*c, "manifest", answer);
  };
  Node a(base / "a", test_support::syncing_folder(serve));
  Node b(base / "b", test_support::syncing_folder());
  a.pair_with(b);
  b.pair_with(a);
  {
    auto writer = a.store->begin_write(std::nullopt);
    if (!writer || !writer->write(content) || !writer->commit()) return 1;
  }

  const long before = bench::process_status("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
  const auto start = std::chrono::steady_clock::now();
  auto pulled = pull::pull_documents(BlobsClient{b.store, b.endpoint}, b.db_path, b.vault.string(), a.id());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = bench::process_status("VmHWM");
  const long after = bench::process_status("VmRSS");
  if (!pulled || pulled->downloaded.size() != static_cast<std::size_t>(entries)) {
    fmt::print(stderr, "pull failed: {}\n",
               pulled ? fmt::format("{} downloaded, {} failed", pulled->downloaded.size(), pulled->failed.size())
                      : pulled.error());
    return 1;
  }
  fmt::print("manifest: {} entries of one blob, {:.1f} MB answer (served from this process)\n", entries,
             answer.size() / 1e6);
  fmt::print("pull: {:.1f} s, {} files written\n", seconds, pulled->downloaded.size());
  fmt::print("resident memory before the pull: {:8.1f} MiB\n", mib(before));
  fmt::print("peak during the pull:            {:8.1f} MiB  (target under 300 MiB)\n", mib(peak));
  fmt::print("after the pull:                  {:8.1f} MiB  (+{:.1f} MiB; target within 50 MiB of before)\n",
             mib(after), mib(after - before));
  // What the caller's result holds, and the database's idle connections
  // (their page caches), apart from the pull's own leftovers.
  pulled = SyncStats{};
  ::malloc_trim(0);
  const long without_result = bench::process_status("VmRSS");
  db::close_idle_connections();
  ::malloc_trim(0);
  const long without_connections = bench::process_status("VmRSS");
  fmt::print("  without the result record:     {:8.1f} MiB\n", mib(without_result));
  fmt::print("  and the idle connections:      {:8.1f} MiB  (anonymous {:.1f} MiB, file-backed {:.1f} MiB, {} threads)\n",
             mib(without_connections), mib(bench::process_status("RssAnon")), mib(bench::process_status("RssFile")),
             bench::process_status("Threads"));
  fs::remove_all(base);
  return 0;
}
