#pragma once
// The chunk rows searches show, kept decoded in memory for every connection
// to a file. A commit anywhere makes each other connection read and decrypt
// again every page it had kept, so without this a search beside a steady
// writer read the rows of all its hits, their vectors and their files'
// chunk lists from the file once more.
//
// Validity: what is held is the rows as of one entry of the chunk table's
// change log (vector_index.hpp: every insert, update and delete names its
// row there). A read snapshot whose counters show a later entry first takes
// out every row the log names since, and the lists of the files those rows
// are in, were in, or now name; a snapshot behind what is held reads the file
// as before. Whoever brings the rows up to date does it in its own snapshot
// and never waits for anyone: while another does, a search ahead of what is
// held reads the log itself and sets apart the rows it names (and their
// files), reading only those from the file. Another token (the table
// rebuilt, the file replaced) starts over empty.
//
// At most kHeldBytes are held; the rows held longest go first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "db/search/vector_index.hpp"
#include "util/json.hpp"

namespace db {

struct ChunkRow {
  std::int64_t rowid = 0;
  std::string chunk_id;
  std::string content;  // its first kHitContentBytes bytes
  std::optional<std::string> source_file;
  std::string created_at;
  // The stored vector, decoded; none when the row has none or it does not decode.
  std::optional<std::vector<float>> vector;
};

using ChunkRowRef = std::shared_ptr<const ChunkRow>;

// The hit object of a row, as hit_from_row makes it from the statement's.
util::Json hit_from_chunk_row(const ChunkRow& row, std::string search_type);
using FileRows = std::shared_ptr<const std::vector<std::int64_t>>;

inline constexpr std::size_t kHeldBytes = std::size_t{16} << 20;

class ChunkRows {
 public:
  // The rows of the file `conn` is open on as of the caller's read
  // transaction, whose counters are `stamp` (read in it). Reads the change
  // log when the rows held are older.
  static ChunkRows for_snapshot(Connection& conn, const vector_index::ChangeStamp& stamp);

  // The rows with these ids, in their order; null where a row is gone.
  // Rows not held are read on `conn` (in the same transaction). A row whose
  // columns are not of their types is an error, as the query's.
  DbResult<std::vector<ChunkRowRef>> by_rowid(Connection& conn, std::span<const std::int64_t> rowids);
  // The same by chunk id.
  DbResult<std::vector<ChunkRowRef>> by_chunk_id(Connection& conn, std::span<const std::string> chunk_ids);
  // For each stored path, the ids of the rows whose path it is, ascending.
  DbResult<std::vector<FileRows>> rows_of_files(Connection& conn, std::span<const std::string> source_files);

  struct State;
  // Rows and files that this snapshot does not see as they are held.
  struct Apart;
  // What this snapshot read itself: the later steps of a search look up the
  // rows the earlier ones did, also while what is held is not of this
  // snapshot (another brings it up to date, or it moved on).
  struct Read {
    std::unordered_map<std::int64_t, ChunkRowRef> rows;
    std::unordered_map<std::string, std::int64_t> by_chunk_id;
    std::unordered_map<std::string, FileRows> files;
  };

 private:
  ChunkRows(std::shared_ptr<State> state, std::uint64_t epoch, std::shared_ptr<const Apart> apart = nullptr)
      : state_(std::move(state)), epoch_(epoch), apart_(std::move(apart)) {}
  template <class Lock>
  static std::optional<ChunkRows> without_advancing(Connection& conn, const std::shared_ptr<State>& state, Lock& lock,
                                                    const vector_index::ChangeStamp& stamp);
  static ChunkRows apart_from_held(Connection& conn, std::shared_ptr<State> state, std::uint64_t epoch,
                                   std::int64_t through, const vector_index::ChangeStamp& stamp);
  std::shared_ptr<State> state_;  // null: this snapshot reads the file alone
  std::uint64_t epoch_ = 0;       // of what is held, when this snapshot's (less what is set apart)
  std::shared_ptr<const Apart> apart_;  // null: none
  Read read_;
};

// For tests: not for other modules.

struct ChunkRowStats {
  std::size_t rows = 0;
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::uint64_t hits = 0, misses = 0;  // rows looked up
};
ChunkRowStats chunk_row_stats(Connection& conn);

}  // namespace db
