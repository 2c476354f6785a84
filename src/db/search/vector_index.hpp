#pragma once
// The stored chunk vectors of a database, decoded once and kept in memory as
// one contiguous matrix per vector length, so the vector stage of a search
// scans memory instead of decrypting every page of the chunk table.
//
// Exactness: three triggers on the chunk table bump a generation counter in
// the one-row table vector_index_state on every insert, update and delete,
// in the same statement as the change. Each search reads the counter (and
// the state row's random token, which changes whenever the triggers had to be
// made again, for example after the chunk table was rebuilt or the file was
// restored) inside its read transaction; a cached matrix is used only when
// both match, otherwise it is rebuilt from the table. When only inserts
// happened since the load, just the new rows (row ids above the cached ones)
// are read and appended.
//
// Similarities are bit-identical to the row-by-row scan: every row's dot
// product and squared norm are accumulated in single precision in index
// order, eight rows at a time in separate vector lanes. A search reads a
// compact copy of every row and the exact rows only where they can count
// (vector_matrix.hpp, which also gives the memory taken: 384-dim, about
// 1.95 KB per chunk, 195 MB for 100,000 chunks). Thread-safe.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "db/search/vector_matrix.hpp"

namespace db::vector_index {

// The rows whose similarity to `query` is at least `threshold`, best first
// (ties in row order), at most `limit`. Rows with a stored vector shorter than
// `min_bytes` or of another length than the query take no part. Must run
// inside a read transaction on `conn` so the check and the rows agree.
// `scan` picks how the matrix is read; both give the same answer.
enum class Scan { compact, every_row };
[[nodiscard]] DbResult<std::vector<Match>> top_matches(Connection& conn, std::span<const float> query,
                                                       float threshold, std::size_t limit, std::size_t min_bytes,
                                                       Scan scan = Scan::compact);

// The chunk table's change counters at one moment.
struct ChangeStamp {
  std::string token;
  std::int64_t generation = -1;
  std::int64_t inserted = 0;
  bool valid() const { return generation >= 0; }
};
ChangeStamp read_change_stamp(Connection& conn);
// The counters as they are, never putting missing ones in place (which
// writes): an invalid stamp when they are missing.
ChangeStamp peek_change_stamp(Connection& conn);
// Chunk rows are the only way the keyword index falls behind. When the last
// check that passed (mark_keyword_index_checked, same file) covered the chunk
// rows up to a row id, and since then chunks were only inserted, the rows up to
// that id are still indexed: the answer is that id, and only rows above it need
// checking. Nothing when a full check is due (first search, a chunk updated or
// deleted, another file, counters missing).
std::optional<std::int64_t> keyword_index_checked_through(Connection& conn, const ChangeStamp& stamp);
void mark_keyword_index_checked(Connection& conn, const ChangeStamp& stamp, std::int64_t checked_through);

// Loads the matrix of the database at `db_path` on a thread of its own (the
// scan of every encrypted row takes seconds at 100,000 chunks). While it runs,
// top_matches on that database answers at once with no rows, so a search
// answers from its keywords alone instead of waiting. False when nothing was
// started: the matrix is already loaded or loading, or the file cannot open.
// The thread is counted background work (util::wait_for_background_work).
bool load_in_background(const std::string& db_path, std::size_t min_bytes);

// Drops every cached matrix.
void clear();

struct Stats {
  std::size_t rows = 0;
  std::size_t bytes = 0;          // the whole matrix
  std::size_t compact_bytes = 0;  // of it, the compact copy
  std::uint64_t full_loads = 0;
  std::uint64_t searches = 0;         // that scanned the matrix
  std::uint64_t exact_rows_read = 0;  // by those searches, in all
  std::uint64_t appends = 0;
};
// The cached matrix of the database `conn` is open on (zero when none).
Stats stats_for(Connection& conn);

}  // namespace db::vector_index
