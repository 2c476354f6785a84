/*
 * Keeps the time in one process-wide atomic that is not persisted, so it starts at 0 again with
 * each process.
 */
#include "device_sync/local_change.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace device_sync {

namespace {
std::atomic<std::int64_t> g_last_change{0};
}  // namespace

void note_local_change() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The max only lifts negative times, so -5 becomes 0; a clock set back still replaces a later
  // stored time.
  g_last_change.store(std::max<std::int64_t>(now, 0));
}

std::int64_t last_local_change() { return g_last_change.load(); }

}  // namespace device_sync
