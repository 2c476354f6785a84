#pragma once
// The stored chunk vectors of a database, decoded once and kept in memory as
// one contiguous matrix per vector length, so the vector stage of a search
// scans memory instead of decrypting every page of the chunk table.
//
// Changes: triggers on the chunk table bump a generation counter in the
// one-row table vector_index_state on every insert, update and delete, in the
// same statement as the change, and write the row ids touched into a change
// log (chunk_changes). The state row's random token changes whenever the
// triggers had to be made again (the chunk table was rebuilt or emptied, the
// file restored); the file's identity is part of it too.
//
// Searches never wait: each takes the matrices last published (an immutable
// snapshot, shared_ptr swap) and answers from them. One reader at a time, on
// a thread of its own and woken by every commit, brings them up to date: it
// copies the snapshot (the copy shares the rows' slabs), takes the rows the
// log names out of it, reads those rows again where they still are, and
// publishes the copy. Rows taken out stay in their slab, marked, until they
// are an eighth of the matrix, which is then compacted. The whole table is
// read only when nothing of the file's state is published (the first search,
// a cleared or replaced file) or the log no longer reaches back. A search
// whose snapshot is not the published state's (a commit not applied yet, or
// applied after the search began) scans the published matrix less the rows
// changed between the two, and those rows as its own snapshot holds them
// (each read once, as of the log entry that last named it, for all the
// searches that find it changed); past kMostRowsOverlaid of them, or where
// neither the log nor the state's last rounds name them, the published state
// answers alone until the reader has applied them.
//
// Exactness: once published, a state answers as a scan of the stored rows of
// that state does: every row's dot product and squared norm are accumulated
// in single precision in index order, eight rows at a time in separate vector
// lanes, ties rank by row id. A search reads a compact copy of every row and
// the exact rows only where they can count (vector_matrix.hpp, which also
// gives the memory taken: 384-dim, about 1.95 KB per chunk, 195 MB for
// 100,000 chunks). Thread-safe.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "db/search/vector_matrix.hpp"

namespace db::vector_index {

// The rows whose similarity to `query` is at least `threshold`, best first
// (ties by row id), at most `limit`, in the state published last (see
// above). Rows with a stored vector shorter than `min_bytes` or of another
// length than the query take no part. When nothing of this file's state is
// published, the first such search loads it in its own read transaction on
// `conn` (it must run in one) and others answer with no rows meanwhile.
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
  std::int64_t logged = 0;  // the last entry of the change log
  bool valid() const { return generation >= 0; }
};
// The row ids the change log names after entry `after` through `through`,
// each once, ascending; nothing when the log no longer reaches back to
// `after`. Rows named may have changed in any way or be gone.
DbResult<std::optional<std::vector<std::int64_t>>> changed_rows(Connection& conn, std::int64_t after,
                                                                 std::int64_t through);
ChangeStamp read_change_stamp(Connection& conn);
// Puts the change counters, the log and their triggers in place where they are
// missing (a new file, or one older than them), when the schema is applied:
// searches then find them, and only a file whose triggers were dropped since
// (a wipe, a rebuilt chunk table) has them made anew while in use.
DbResult<void> put_change_counters_in_place(Connection& conn);

// What a reader's round took in: the rows the log names after entry `from`
// through `to`. A published state keeps its last few, so a search whose
// snapshot began a little before that state knows which rows differ.
struct AppliedRound {
  std::int64_t from = 0, to = 0;
  std::shared_ptr<const std::vector<std::int64_t>> rows;
};
// Searches beside a steady writer may take a while to reach a stage while
// the reader publishes round after round: a state keeps the rounds that led
// to it up to this many, and up to kMostRowsOverlaid rows.
inline constexpr std::size_t kRoundsRemembered = 256;
// Adds the round from `from` to `to` to `recent`, forgetting the oldest past kRoundsRemembered.
void remember_round(std::vector<AppliedRound>& recent, std::int64_t from, std::int64_t to,
                    std::vector<std::int64_t> rows);
// A row the log names, and the last entry naming it up to a snapshot's (0
// where that is not known: the row is read as the snapshot has it).
struct ChangedRow {
  std::int64_t rowid = 0;
  std::int64_t last = 0;
};
// The rows that may differ between a state as of log entry `held` (which
// `recent` led to) and the caller's snapshot, whose counters are `now`
// (same token), each once, ascending: from the log when the snapshot is
// ahead, from `recent` when it is behind; nothing when neither reaches.
DbResult<std::optional<std::vector<ChangedRow>>> rows_changed_between(Connection& conn, std::int64_t held,
                                                                      std::span<const AppliedRound> recent,
                                                                      const ChangeStamp& now);
// Past this many rows changed between the published state and a search's
// snapshot, the search does not read them beside the state itself.
inline constexpr std::size_t kMostRowsOverlaid = 2048;
// The counters as they are, never putting missing ones in place (which
// writes): an invalid stamp when they are missing.
ChangeStamp peek_change_stamp(Connection& conn);
// Chunk rows are the only way the keyword index falls behind. When the last
// check that passed (mark_keyword_index_checked, same file) covered the chunk
// rows up to a row id, and since then chunks were only inserted, or the rows
// at or below that id that the change log names as deleted or updated still
// have their entries (or are gone), the rows up to that id are still indexed:
// the answer is that id, and only rows above it need checking. Must run in the
// caller's read transaction. Nothing when a full check is due (first search,
// the log no longer reaching back or naming too many rows, another file,
// counters missing).
std::optional<std::int64_t> keyword_index_checked_through(Connection& conn, const ChangeStamp& stamp);
void mark_keyword_index_checked(Connection& conn, const ChangeStamp& stamp, std::int64_t checked_through);

// Loads the matrix of the database at `db_path` on the reader's thread (the
// scan of every encrypted row takes seconds at 100,000 chunks). While it runs,
// top_matches on that database answers at once with no rows, so a search
// answers from its keywords alone instead of waiting. False when nothing was
// started: the matrix is already loaded or loading, or the file cannot open.
// The reader's thread is counted background work
// (util::wait_for_background_work), here and when a search starts it.
bool load_in_background(const std::string& db_path, std::size_t min_bytes);

// Drops every cached matrix.
void clear();

struct Stats {
  std::size_t rows = 0;
  std::size_t erased = 0;         // rows taken out, held until compacted
  std::size_t bytes = 0;          // the whole matrix
  std::size_t compact_bytes = 0;  // of it, the compact copy
  std::uint64_t full_loads = 0;
  std::uint64_t searches = 0;         // that scanned the matrix
  std::uint64_t exact_rows_read = 0;  // by those searches, in all
  std::uint64_t appends = 0;      // rounds that applied changes from the log
  std::uint64_t compactions = 0;
  std::uint64_t overlaid = 0;  // searches that read rows changed since the state beside it
};
// The published matrix of the database `conn` is open on (zero when none).
Stats stats_for(Connection& conn);

}  // namespace db::vector_index
