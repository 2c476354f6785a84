#pragma once
// Settled paths to the pipeline: a burst of notifications for one path
// becomes one hand-over, once the path has been quiet for 500 ms. Settled
// paths go to a bounded set of workers (one per core), so a burst of
// thousands of files never makes thousands of threads, descriptors and
// database connections. Paths that a reader program reads (PDFs) take no
// more than kPdfReaders of them at a time, so a few files that hold their
// readers for minutes leave the other workers to the other paths. The
// watcher feeds it; the pipeline hands a path it has to try again back to it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/app_handle.hpp"

namespace ingestion {

inline constexpr std::chrono::milliseconds kDebounceQuiet{500};

// Receives a settled path; handle_path_change in the running system.
using PathHandler = std::function<void(const std::string& path, const std::string& db_path,
                                       const platform::AppHandlePtr& app)>;

// What the watcher's callback carries.
struct WatchContext {
  std::string db_path;
  platform::AppHandlePtr app;
  PathHandler handler;  // empty: handle_path_change
  // Started after a lost event queue; empty: the vault rescan.
  std::function<void()> on_overflow;
};

// Hands `path` over again after `delay` (a file that could not be opened for
// lack of descriptors), through the running system's handler.
void retry_path_later(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                      std::chrono::milliseconds delay);

// At the end of a batch of files (a rescan, a burst the watcher handed
// over): the database's idle connections go with their page caches, and the
// allocator gives back the pages the batch freed, so the process returns to
// its resting size instead of keeping its peak for good.
void release_batch_memory();

// Hands `path` to the context's handler once nothing new was added for it
// until `due` (a later add replaces the earlier one).
void hand_over_when_quiet(const std::string& path, std::shared_ptr<const WatchContext> context,
                          std::chrono::steady_clock::time_point due);

// For tests: not for other modules.
// Most hand-overs that run at once: the number of cores, at least two.
std::size_t watch_worker_limit();

// Number of paths waiting now.
std::size_t pending_watch_event_count();

}  // namespace ingestion
