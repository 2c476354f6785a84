#include "db/search/chunk_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "db/core/store_support.hpp"
#include "db/search/per_database.hpp"
#include "db/search/search_filters.hpp"
#include "db/search/search_rows.hpp"
#include "embedding/embedder.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace db {

namespace {

// More changes than this since the rows were last brought up to date: they
// are all let go instead of taken out one by one.
constexpr std::size_t kMostChanges = 2048;
// Rows read in one statement.
constexpr std::size_t kRowsPerRead = 256;

std::size_t bytes_of(const ChunkRow& row) {
  return sizeof(ChunkRow) + row.chunk_id.capacity() + row.content.capacity() + row.created_at.capacity() +
         (row.source_file ? row.source_file->capacity() : 0) + (row.vector ? row.vector->capacity() * sizeof(float) : 0);
}

std::size_t bytes_of_file(const std::string& path, const std::vector<std::int64_t>& rows) {
  // The list, and a map entry per row back to the path.
  return path.capacity() + rows.size() * (sizeof(std::int64_t) + 48);
}

}  // namespace

struct ChunkRows::State {
  // Searches look rows up side by side; keeping and letting go of rows, and
  // bringing them up to date, take it alone.
  util::SharedMutex mutex;
  std::string token GUARDED_BY(mutex);
  std::int64_t through GUARDED_BY(mutex) = -1;
  std::uint64_t epoch GUARDED_BY(mutex) = 0;  // moves with token and through
  bool advancing GUARDED_BY(mutex) = false;
  std::unordered_map<std::int64_t, ChunkRowRef> rows GUARDED_BY(mutex);
  std::unordered_map<std::string, std::int64_t> by_chunk_id GUARDED_BY(mutex);
  std::unordered_map<std::string, FileRows> files GUARDED_BY(mutex);
  std::unordered_map<std::int64_t, std::string> file_of_row GUARDED_BY(mutex);
  // Oldest first; may name entries taken out since.
  std::deque<std::int64_t> row_order GUARDED_BY(mutex);
  std::deque<std::string> file_order GUARDED_BY(mutex);
  std::size_t bytes GUARDED_BY(mutex) = 0;
  std::atomic<std::uint64_t> hits{0}, misses{0};

  bool empty() const REQUIRES(mutex) { return rows.empty() && files.empty(); }

  // What drop_all took out, freed once the caller has let the lock go:
  // freeing megabytes of rows must not hold up every search.
  struct Dropped {
    std::unordered_map<std::int64_t, ChunkRowRef> rows;
    std::unordered_map<std::string, std::int64_t> by_chunk_id;
    std::unordered_map<std::string, FileRows> files;
    std::unordered_map<std::int64_t, std::string> file_of_row;
    std::deque<std::int64_t> row_order;
    std::deque<std::string> file_order;
  };

  Dropped drop_all() REQUIRES(mutex) {
    Dropped out;
    rows.swap(out.rows);
    by_chunk_id.swap(out.by_chunk_id);
    files.swap(out.files);
    file_of_row.swap(out.file_of_row);
    row_order.swap(out.row_order);
    file_order.swap(out.file_order);
    bytes = 0;
    return out;
  }

  void drop_row(std::int64_t rowid) REQUIRES(mutex) {
    auto it = rows.find(rowid);
    if (it == rows.end()) return;
    if (auto id = by_chunk_id.find(it->second->chunk_id); id != by_chunk_id.end() && id->second == rowid)
      by_chunk_id.erase(id);
    bytes -= bytes_of(*it->second);
    rows.erase(it);
  }

  void drop_file(const std::string& path) REQUIRES(mutex) {
    auto it = files.find(path);
    if (it == files.end()) return;
    for (std::int64_t rowid : *it->second) file_of_row.erase(rowid);
    bytes -= bytes_of_file(path, *it->second);
    files.erase(it);
  }

  void keep_row(ChunkRowRef row) REQUIRES(mutex) {
    const std::int64_t rowid = row->rowid;
    if (rows.contains(rowid)) return;
    bytes += bytes_of(*row);
    by_chunk_id[row->chunk_id] = rowid;
    rows.emplace(rowid, std::move(row));
    row_order.push_back(rowid);
    trim();
  }

  void keep_file(const std::string& path, FileRows list) REQUIRES(mutex) {
    if (files.contains(path)) return;
    for (std::int64_t rowid : *list) file_of_row[rowid] = path;
    bytes += bytes_of_file(path, *list);
    files.emplace(path, std::move(list));
    file_order.push_back(path);
    trim();
  }

  void trim() REQUIRES(mutex) {
    while (bytes > kHeldBytes && !row_order.empty()) {
      drop_row(row_order.front());
      row_order.pop_front();
    }
    while (bytes > kHeldBytes && !file_order.empty()) {
      drop_file(file_order.front());
      file_order.pop_front();
    }
    // Entries of rows taken out by changes stay in the queues until met
    // here; they must not outgrow what is held.
    if (row_order.size() > 2 * rows.size() + 4096) {
      std::deque<std::int64_t> kept;
      for (std::int64_t rowid : row_order)
        if (rows.contains(rowid)) kept.push_back(rowid);
      row_order.swap(kept);
    }
    if (file_order.size() > 2 * files.size() + 1024) {
      std::deque<std::string> kept;
      for (auto& path : file_order)
        if (files.contains(path)) kept.push_back(std::move(path));
      file_order.swap(kept);
    }
  }
};

namespace {

PerDatabase<ChunkRows::State> g_states;

// Every column a hit needs, then the row id.
constexpr std::string_view kRowColumns = "SELECT chunk_id, content, source_file, created_at, embedding, rowid FROM embeddings";

DbResult<ChunkRowRef> row_from(const Statement& stmt) {
  VTRY_VOID(check_hit_columns(stmt));
  auto row = std::make_shared<ChunkRow>();
  row->rowid = stmt.column_int(5);
  row->chunk_id = stmt.column_text(0);
  row->content = stmt.column_text(1);
  row->content.resize(util::cut_at_char_boundary(row->content, kHitContentBytes).size());
  row->content.shrink_to_fit();
  row->source_file = stmt.column_optional_text(2);
  row->created_at = stmt.column_text(3);
  if (stmt.column_type(4) == SQLITE_BLOB) {
    const auto bytes = stmt.column_blob(4);
    if (!bytes.empty()) row->vector = embedding::decode_embedding(bytes);
  }
  return ChunkRowRef(std::move(row));
}

// Runs `select` (up to "... WHERE ", which `column IN (...)` completes) for
// the rows whose `column` is one of `keys`, a statement per kRowsPerRead of
// them, handing each row to `on_row`.
template <class Key, class OnRow>
DbResult<void> each_row_of(Connection& conn, std::string_view select, std::string_view column,
                           std::span<const Key> keys, OnRow&& on_row) {
  for (std::size_t begin = 0; begin < keys.size(); begin += kRowsPerRead) {
    const std::size_t n = std::min(kRowsPerRead, keys.size() - begin);
    auto stmt = VTRY(conn.prepare(std::string(select) + std::string(column) + " IN (" + placeholders(n) + ")"));
    for (std::size_t i = 0; i < n; ++i) VTRY_VOID(stmt.bind(static_cast<int>(i) + 1, keys[begin + i]));
    while (VTRY(stmt.step())) VTRY_VOID(on_row(stmt));
  }
  return {};
}

// The rows whose `column` is one of `keys`, each handed to `found`.
template <class Key, class Found>
DbResult<void> read_rows(Connection& conn, std::string_view column, std::span<const Key> keys, Found&& found) {
  return each_row_of(conn, std::string(kRowColumns) + " WHERE ", column, keys,
                     [&](const Statement& stmt) -> DbResult<void> {
                       found(VTRY(row_from(stmt)));
                       return {};
                     });
}

// The stored paths of these rows now (rows gone are left out).
DbResult<std::vector<std::string>> paths_now(Connection& conn, const std::vector<std::int64_t>& rowids) {
  std::vector<std::string> paths;
  VTRY_VOID(each_row_of(conn, "SELECT source_file FROM embeddings WHERE source_file IS NOT NULL AND ", "rowid",
                        std::span<const std::int64_t>(rowids), [&](const Statement& stmt) -> DbResult<void> {
                          paths.push_back(stmt.column_text(0));
                          return {};
                        }));
  return paths;
}

}  // namespace

struct ChunkRows::Apart {
  std::unordered_set<std::int64_t> rows;
  std::unordered_set<std::string> files;
};

util::Json hit_from_chunk_row(const ChunkRow& row, std::string search_type) {
  return classify_document_type(row.chunk_id, row.content, row.source_file, row.created_at, std::move(search_type));
}

// Where what is held of the snapshot's token needs no bringing up to date by
// this snapshot: it is of this snapshot; it is newer (the log this snapshot
// sees ends before it: the file alone); or another brings it up to date (what
// changed is set apart, after `lock` is let go).
template <class Lock>
std::optional<ChunkRows> ChunkRows::without_advancing(Connection& conn, const std::shared_ptr<State>& state, Lock& lock,
                                                      const vector_index::ChangeStamp& stamp) NO_THREAD_SAFETY_ANALYSIS {
  if (state->through == stamp.logged) return ChunkRows(state, state->epoch);
  if (state->through > stamp.logged) return ChunkRows(nullptr, 0);
  if (!state->advancing) return std::nullopt;
  const auto epoch = state->epoch;
  const auto through = state->through;
  lock.unlock();
  return apart_from_held(conn, state, epoch, through, stamp);
}

ChunkRows ChunkRows::for_snapshot(Connection& conn, const vector_index::ChangeStamp& stamp) {
  if (!stamp.valid()) return ChunkRows(nullptr, 0);
  auto state = g_states.get(conn);
  std::int64_t from = 0;
  bool with_files = false;
  {
    util::ReaderLock lock(state->mutex);
    if (state->token == stamp.token)
      if (auto rows = without_advancing(conn, state, lock, stamp)) return std::move(*rows);
  }
  {
    State::Dropped dropped;  // freed after the lock
    util::WriterLock lock(state->mutex);
    if (state->token != stamp.token) {
      dropped = state->drop_all();
      state->token = stamp.token;
      state->through = stamp.logged;
      state->advancing = false;
      ++state->epoch;
    }
    if (auto rows = without_advancing(conn, state, lock, stamp)) return std::move(*rows);
    if (state->empty()) {
      state->through = stamp.logged;
      ++state->epoch;
      return ChunkRows(state, state->epoch);
    }
    state->advancing = true;
    from = state->through;
    with_files = !state->files.empty();
  }
  // Read in the caller's snapshot, holding nothing anyone waits for. Files'
  // lists are not taken in meanwhile, so the paths read here cover them.
  auto changed = vector_index::changed_rows(conn, from, stamp.logged);
  bool all = !changed || !*changed || (*changed)->size() > kMostChanges;
  std::vector<std::string> paths;
  if (!all && with_files) {
    if (auto now = paths_now(conn, **changed)) {
      paths = std::move(*now);
    } else {
      all = true;
    }
  }
  State::Dropped dropped;  // freed after the lock
  util::WriterLock lock(state->mutex);
  state->advancing = false;
  if (state->token != stamp.token || state->through != from) return ChunkRows(nullptr, 0);
  if (all) {
    dropped = state->drop_all();
  } else {
    for (std::int64_t rowid : **changed) {
      state->drop_row(rowid);
      if (auto it = state->file_of_row.find(rowid); it != state->file_of_row.end()) {
        const std::string path = it->second;
        state->drop_file(path);
      }
    }
    for (const auto& path : paths) state->drop_file(path);
  }
  state->through = stamp.logged;
  ++state->epoch;
  return ChunkRows(state, state->epoch);
}

// Another brings what is held up to date from `through`: this snapshot, ahead
// of it, reads the rows the log names since (and the lists of their files)
// from the file, and the rest as held, while they stay as of `through`.
ChunkRows ChunkRows::apart_from_held(Connection& conn, std::shared_ptr<State> state, std::uint64_t epoch,
                                     std::int64_t through, const vector_index::ChangeStamp& stamp) {
  auto changed = vector_index::changed_rows(conn, through, stamp.logged);
  if (!changed || !*changed || (*changed)->size() > kMostChanges) return ChunkRows(nullptr, 0);
  auto apart = std::make_shared<Apart>();
  apart->rows.insert((*changed)->begin(), (*changed)->end());
  auto now = paths_now(conn, **changed);
  if (!now) return ChunkRows(nullptr, 0);
  apart->files.insert(now->begin(), now->end());
  util::ReaderLock lock(state->mutex);
  if (state->token != stamp.token) return ChunkRows(nullptr, 0);
  // Brought up to date meanwhile, to this very snapshot or another.
  if (state->through == stamp.logged) return ChunkRows(state, state->epoch);
  if (state->epoch != epoch) return ChunkRows(nullptr, 0);
  for (std::int64_t rowid : **changed)
    if (auto it = state->file_of_row.find(rowid); it != state->file_of_row.end()) apart->files.insert(it->second);
  return ChunkRows(std::move(state), epoch, std::move(apart));
}

namespace {

void keep_read(ChunkRows::Read& read, const ChunkRowRef& row) {
  read.by_chunk_id[row->chunk_id] = row->rowid;
  read.rows.emplace(row->rowid, row);
}

ChunkRowRef read_row(const ChunkRows::Read& read, std::int64_t rowid) {
  auto it = read.rows.find(rowid);
  return it != read.rows.end() ? it->second : nullptr;
}

ChunkRowRef read_row(const ChunkRows::Read& read, const std::string& chunk_id) {
  auto at = read.by_chunk_id.find(chunk_id);
  return at != read.by_chunk_id.end() ? read_row(read, at->second) : nullptr;
}

// The rows named by `keys` (row ids or chunk ids): those this snapshot read
// already, those held (`held` finds one under the lock), then the rest read
// by `column` and taken in while what is held is still of this snapshot.
template <class Key, class Held, class KeyOf>
DbResult<std::vector<ChunkRowRef>> look_up(ChunkRows::State* state, std::uint64_t epoch,
                                           const std::unordered_set<std::int64_t>* apart, ChunkRows::Read& read,
                                           Connection& conn, std::span<const Key> keys, std::string_view column,
                                           Held&& held, KeyOf&& key_of) {
  auto set_apart = [&](std::int64_t rowid) { return apart && apart->contains(rowid); };
  std::vector<ChunkRowRef> found(keys.size());
  std::vector<Key> missing;
  std::vector<std::size_t> open;  // not read by this snapshot yet
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((found[i] = read_row(read, keys[i]))) continue;
    open.push_back(i);
  }
  if (state) {
    util::ReaderLock lock(state->mutex);
    const bool current = state->epoch == epoch;
    for (std::size_t i : open) {
      if (current) {
        if (auto row = held(*state, keys[i]); row && !set_apart(row->rowid)) {
          found[i] = std::move(row);
          continue;
        }
      }
      missing.push_back(keys[i]);
    }
    state->hits += keys.size() - missing.size();
    state->misses += missing.size();
  } else {
    for (std::size_t i : open) missing.push_back(keys[i]);
  }
  for (const auto& row : found)
    if (row) keep_read(read, row);
  if (missing.empty()) return found;
  std::unordered_map<Key, ChunkRowRef> fresh;
  VTRY_VOID(read_rows(conn, column, std::span<const Key>(missing),
                      [&](ChunkRowRef row) { fresh.emplace(key_of(*row), std::move(row)); }));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (found[i]) continue;
    if (auto it = fresh.find(keys[i]); it != fresh.end()) found[i] = it->second;
  }
  for (auto& entry : fresh) keep_read(read, entry.second);
  if (state && !fresh.empty()) {
    // Rows set apart are read as they are after what is held: not kept.
    if (apart) std::erase_if(fresh, [&](const auto& entry) { return set_apart(entry.second->rowid); });
    util::WriterLock lock(state->mutex);
    if (state->epoch == epoch)
      for (auto& entry : fresh) state->keep_row(entry.second);
  }
  return found;
}

}  // namespace

DbResult<std::vector<ChunkRowRef>> ChunkRows::by_rowid(Connection& conn, std::span<const std::int64_t> rowids) {
  return look_up(
      state_.get(), epoch_, apart_ ? &apart_->rows : nullptr, read_, conn, rowids, "rowid",
      [](State& state, std::int64_t rowid) NO_THREAD_SAFETY_ANALYSIS -> ChunkRowRef {
        auto it = state.rows.find(rowid);
        return it != state.rows.end() ? it->second : nullptr;
      },
      [](const ChunkRow& row) { return row.rowid; });
}

DbResult<std::vector<ChunkRowRef>> ChunkRows::by_chunk_id(Connection& conn, std::span<const std::string> chunk_ids) {
  return look_up(
      state_.get(), epoch_, apart_ ? &apart_->rows : nullptr, read_, conn, chunk_ids, "chunk_id",
      [](State& state, const std::string& id) NO_THREAD_SAFETY_ANALYSIS -> ChunkRowRef {
        auto at = state.by_chunk_id.find(id);
        if (at == state.by_chunk_id.end()) return nullptr;
        auto it = state.rows.find(at->second);
        return it != state.rows.end() ? it->second : nullptr;
      },
      [](const ChunkRow& row) { return row.chunk_id; });
}

DbResult<std::vector<FileRows>> ChunkRows::rows_of_files(Connection& conn, std::span<const std::string> source_files) {
  std::vector<FileRows> lists(source_files.size());
  std::vector<std::size_t> open;  // not read by this snapshot yet
  for (std::size_t i = 0; i < source_files.size(); ++i) {
    if (auto it = read_.files.find(source_files[i]); it != read_.files.end()) {
      lists[i] = it->second;
    } else {
      open.push_back(i);
    }
  }
  if (open.empty()) return lists;
  // One taking of the lock for all the files a page of hits is in.
  if (state_) {
    util::ReaderLock lock(state_->mutex);
    if (state_->epoch == epoch_) {
      std::erase_if(open, [&](std::size_t i) NO_THREAD_SAFETY_ANALYSIS {
        if (apart_ && apart_->files.contains(source_files[i])) return false;
        auto it = state_->files.find(source_files[i]);
        if (it == state_->files.end()) return false;
        lists[i] = it->second;
        return true;
      });
    }
  }
  std::vector<std::pair<std::string, FileRows>> fresh;
  if (!open.empty()) {
    auto stmt = VTRY(conn.prepare("SELECT rowid FROM embeddings WHERE source_file = ? ORDER BY rowid"));
    for (std::size_t i : open) {
      if (auto it = read_.files.find(source_files[i]); it != read_.files.end()) {
        lists[i] = it->second;  // named twice
        continue;
      }
      VTRY_VOID(stmt.reset());
      VTRY_VOID(stmt.bind(1, source_files[i]));
      auto list = std::make_shared<std::vector<std::int64_t>>();
      while (VTRY(stmt.step())) list->push_back(stmt.column_int(0));
      lists[i] = list;
      read_.files.emplace(source_files[i], lists[i]);
      fresh.emplace_back(source_files[i], std::move(list));
    }
  }
  for (std::size_t i = 0; i < source_files.size(); ++i) read_.files.emplace(source_files[i], lists[i]);
  if (state_ && !fresh.empty()) {
    util::WriterLock lock(state_->mutex);
    // While the rows are brought up to date no list is taken in: the one
    // bringing them knows only the paths of the lists it found.
    if (state_->epoch == epoch_ && !state_->advancing)
      for (auto& [path, list] : fresh)
        if (!apart_ || !apart_->files.contains(path)) state_->keep_file(path, std::move(list));
  }
  return lists;
}

ChunkRowStats chunk_row_stats(Connection& conn) {
  auto state = g_states.get(conn);
  util::ReaderLock lock(state->mutex);
  return ChunkRowStats{state->rows.size(), state->files.size(), state->bytes, state->hits, state->misses};
}

}  // namespace db
