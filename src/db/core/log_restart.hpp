#pragma once
// Keeping the write-ahead log short while reads and writes overlap.
//
// Each commit past a thousand pages in the log copies back what no reader
// still needs, but the engine starts the log over only at a moment when no
// reader is on a snapshot inside it. Searches that overlap without a break
// beside steady writes never leave such a moment, so the log file grows by
// every page written: hundreds of megabytes a minute while a vault is first
// indexed. Past kLongLogBytes the log is copied back in full and started
// over: writers wait until the reads that began before it end (a search's
// length; at most the given wait), new reads go to the database file
// meanwhile, and the file is emptied so its size tells the log's length.
#include <chrono>
#include <cstdint>
#include <string>

#include "db/core/error.hpp"

namespace db {

inline constexpr std::uintmax_t kLongLogBytes = std::uintmax_t{64} << 20;

// Starts the log of `db_path` over on a thread of its own (counted background
// work) when it is longer than kLongLogBytes, at most one such thread per file
// and one start a second. Never waits; cheap when the log is short (one stat).
void restart_long_log_in_background(const std::string& db_path);

// For tests: not for other modules.
// Copies the log back and starts it over, waiting at most `reader_wait` for
// older reads to end; tried again, up to `attempts` times in all, while a
// checkpoint that a committing writer runs at the same moment holds the
// checkpoint lock. True when the log was started over.
DbResult<bool> restart_log(const std::string& db_path, std::chrono::milliseconds reader_wait, int attempts);

}  // namespace db
