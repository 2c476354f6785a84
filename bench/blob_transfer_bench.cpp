// One large blob over the blob-transfer protocol between two nodes on
// loopback (TLS, the paired-device gate, hashing while storing): the
// transfer's MiB/s beside what a plain file copy of the same blob reaches on
// this machine, and the process's peak resident memory (the content is
// generated piece by piece and never held whole).
//
//   VELMORANT_BLOB_BENCH_MIB=600 blob_transfer_bench   (600 MiB unless set)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "bench_database.hpp"
#include "bench_support.hpp"
#include "db/core/connection.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/pull/blob_install.hpp"
#include "support/sync_node.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace device_sync;
using Clock = std::chrono::steady_clock;

std::uint64_t blob_mib() {
  const char* env = std::getenv("VELMORANT_BLOB_BENCH_MIB");
  return env ? std::max<std::uint64_t>(1, std::strtoull(env, nullptr, 10)) : 600;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_BlobTransfer(benchmark::State& state) {
  const fs::path root = bench::bench_folder("blob-transfer");
  auto server = std::make_unique<test_support::SyncNode>(root / "server");
  auto client = std::make_unique<test_support::SyncNode>(root / "client");
  server->admit(*client);
  const std::uint64_t mib = blob_mib();
  const std::uint64_t size = mib << 20;

  for (auto _ : state) {
    auto writer = server->store->begin_write(std::nullopt);
    std::vector<std::uint8_t> piece(1 << 20);
    std::uint32_t x = 2463534242u;
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      test_support::fill(std::span(piece.data(), n), x);
      (void)writer->write(std::span<const std::uint8_t>(piece.data(), n));
      left -= n;
    }
    const BlobHash hash = *writer->commit();
    const fs::path source = server->store->folder() / blob_hash_text(hash);

    // The reference: the same bytes copied file to file by read and write.
    auto start = Clock::now();
    {
      const int in = ::open(source.c_str(), O_RDONLY), out = ::open((root / "copy").c_str(), O_WRONLY | O_CREAT, 0600);
      for (ssize_t n; (n = ::read(in, piece.data(), piece.size())) > 0;) (void)!::write(out, piece.data(), n);
      ::close(in);
      ::close(out);
    }
    const double copy_s = seconds_since(start);
    fs::remove(root / "copy");

    start = Clock::now();
    auto fetched = pull::download_blob(client->client(), hash, server->addr());
    const double transfer_s = seconds_since(start);
    if (!fetched) state.SkipWithError(fetched.error().c_str());

    const double peak_mib = bench::process_status("VmHWM", -1) / 1024.0;
    state.counters["MiB_per_s"] = mib / transfer_s;
    state.counters["copy_MiB_per_s"] = mib / copy_s;
    state.counters["peak_rss_MiB"] = peak_mib;
    std::fprintf(stderr,
                 "blob transfer: %llu MiB in %.2f s = %.0f MiB/s over TLS with hashing (plain file copy of the same "
                 "blob: %.0f MiB/s); peak RSS %.0f MiB\n",
                 static_cast<unsigned long long>(mib), transfer_s, mib / transfer_s, mib / copy_s, peak_mib);
    client->store->remove(hash);
    server->store->remove(hash);
  }
  server.reset();
  client.reset();
  db::close_idle_connections();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_BlobTransfer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
