// Products and sums stay separate roundings, as in the in-memory matrix scan.
#pragma GCC optimize("fp-contract=off")

#include "db/search/vector_index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_set>

#include "db/core/log_restart.hpp"
#include "db/core/store_support.hpp"
#include "db/search/per_database.hpp"
#include "db/search/search_rows.hpp"
#include "embedding/embedder.hpp"
#include "util/background_work.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"
#include "util/thread_annotations.hpp"

namespace db::vector_index {

namespace {

// Guards what each cache records of the keyword index's last check.
util::Mutex g_keyword_check_mutex;

// What a snapshot takes of one stored row: what the row-by-row scan would
// fail on, and the vector.
struct StoredRow {
  std::optional<std::string> error;
  std::optional<std::vector<float>> vector;
};

// The matrices of one state of the chunk table. Never changed once published:
// searches read it without a lock, and the next state is made from a copy
// (whose matrices share their slabs with this one).
struct Snapshot {
  ChangeStamp stamp;
  std::size_t min_bytes = 0;
  std::map<std::size_t, Matrix> by_dim;
  // The rows the row-by-row scan would fail on, by row id: it fails on the first.
  std::map<std::int64_t, std::string> bad_rows;
  std::vector<AppliedRound> recent;  // the last rounds that led here
};

struct Cache {
  Published<Snapshot> published;
  // Whoever has the reader's part loads the matrix or applies changes and
  // publishes; a search only ever asks for a round or tries to take the part.
  OneReader reader;
  std::atomic<std::uint64_t> full_loads{0}, searches{0}, exact_rows_read{0}, appends{0}, compactions{0}, overlaid{0};
  std::atomic<bool> load_wanted{false};  // the next round may load every row
  RowsAsChanged<StoredRow> rows_as_changed;
  // The rows the last search beside a state found changed in its snapshot.
  LastBeside<Snapshot, std::optional<std::vector<ChangedRow>>> last_changed;
  ChangeStamp keyword_checked GUARDED_BY(g_keyword_check_mutex);
  std::int64_t keyword_checked_through GUARDED_BY(g_keyword_check_mutex) = 0;
  // The file and schema version for which the triggers were last found.
  util::Mutex triggers_mutex;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> triggers_seen GUARDED_BY(triggers_mutex);
};
PerDatabase<Cache> g_caches;

std::shared_ptr<Cache> cache_for(Connection& conn) { return g_caches.get(conn); }

// Changes kept in the log: a reader further behind loads the matrix anew.
constexpr int kChangesKept = 50'000;

// The change counters and the change log. Every insert, update and delete of
// a chunk row moves the generation, in the statement that made it, and writes
// the row ids it touched into the log: the inserted or deleted row, both ids of
// an update, and a row an insert is about to replace (a replaced row is
// deleted without the delete trigger). The log keeps the last kChangesKept
// entries.
const std::string kTriggers = std::string(
    "CREATE TABLE IF NOT EXISTS chunk_changes (seq INTEGER PRIMARY KEY, row INTEGER NOT NULL);\n"
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_bi BEFORE INSERT ON embeddings BEGIN\n"
    "    INSERT INTO chunk_changes (row) SELECT rowid FROM embeddings WHERE chunk_id = new.chunk_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_ai AFTER INSERT ON embeddings BEGIN\n"
    "    UPDATE vector_index_state SET generation = generation + 1, inserted = inserted + 1;\n"
    "    INSERT INTO chunk_changes (row) VALUES (new.rowid);\n"
    "    DELETE FROM chunk_changes WHERE seq <= (SELECT MAX(seq) FROM chunk_changes) - ") + std::to_string(kChangesKept) + ";\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_ad AFTER DELETE ON embeddings BEGIN\n"
    "    UPDATE vector_index_state SET generation = generation + 1;\n"
    "    INSERT INTO chunk_changes (row) VALUES (old.rowid);\n"
    "    DELETE FROM chunk_changes WHERE seq <= (SELECT MAX(seq) FROM chunk_changes) - " + std::to_string(kChangesKept) + ";\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_au AFTER UPDATE ON embeddings BEGIN\n"
    "    UPDATE vector_index_state SET generation = generation + 1;\n"
    "    INSERT INTO chunk_changes (row) VALUES (old.rowid);\n"
    "    INSERT INTO chunk_changes (row) SELECT new.rowid WHERE new.rowid <> old.rowid;\n"
    "    DELETE FROM chunk_changes WHERE seq <= (SELECT MAX(seq) FROM chunk_changes) - " + std::to_string(kChangesKept) + ";\n"
    "END;";

// Whether the triggers are in place. Looking for them scans the schema,
// which two reads of the counters per search would pay each time; a file's
// schema version moves with every change to its schema, so a finding holds
// while the file and the version are those it was made for.
DbResult<bool> triggers_in_place(Connection& conn, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& file) {
  std::shared_ptr<Cache> cache;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> key;
  if (file) {
    auto version = VTRY(conn.prepare("PRAGMA schema_version"));
    if (VTRY(version.step())) {
      key.emplace(file->first, file->second, version.column_int(0));
      cache = cache_for(conn);
      util::MutexLock lock(cache->triggers_mutex);
      if (cache->triggers_seen == key) return true;
    }
  }
  auto triggers = VTRY(
      conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name IN "
                   "('chunk_changes_bi', 'chunk_changes_ai', 'chunk_changes_ad', 'chunk_changes_au')"));
  VTRY(triggers.step());
  const bool present = triggers.column_int(0) == 4;
  if (present && cache) {
    util::MutexLock lock(cache->triggers_mutex);
    cache->triggers_seen = key;
  }
  return present;
}

// The change counters, or nothing when the table or a trigger is missing.
DbResult<std::optional<ChangeStamp>> read_state(Connection& conn) {
  // A restored or re-encrypted database is a new file that may carry an old
  // copy of the counters; the file's identity tells it from the one cached.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
  struct stat st{};
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (file && *file && ::stat(file, &st) == 0) identity.emplace(st.st_dev, st.st_ino);
  if (!VTRY(triggers_in_place(conn, identity))) return std::optional<ChangeStamp>{};
  auto stmt = conn.prepare(
      "SELECT token, generation, inserted, (SELECT COALESCE(MAX(seq), 0) FROM chunk_changes) FROM vector_index_state");
  if (!stmt) return std::optional<ChangeStamp>{};
  if (!VTRY(stmt->step())) return std::optional<ChangeStamp>{};
  std::string token = stmt->column_text(0);
  if (identity) token += "@" + std::to_string(identity->first) + ":" + std::to_string(identity->second);
  return std::optional<ChangeStamp>(
      ChangeStamp{std::move(token), stmt->column_int(1), stmt->column_int(2), stmt->column_int(3)});
}

// Makes the state row, the change log and the triggers anew under a fresh
// token, so every cached matrix of this file is dropped. Outside a
// transaction it first takes the write lock, waiting its turn, and keeps
// counters another connection put in place meanwhile: the vector and keyword
// loaders start together on a new file, and a second fresh token would throw
// away the first one's load.
DbResult<void> install_state(Connection& conn) {
  std::optional<Transaction> own;
  if (sqlite3_get_autocommit(conn.handle()) != 0) {
    own.emplace(VTRY(Transaction::begin(conn, Transaction::Kind::Immediate)));
    if (VTRY(read_state(conn))) {
      // Another connection put them in place while this one waited.
      VTRY_VOID(own->commit());
      return {};
    }
  }
  const std::string token = util::to_hex(util::random_bytes(16));
  std::string batch =
      "SAVEPOINT vector_index_install;\n"
      "CREATE TABLE IF NOT EXISTS vector_index_state (token TEXT NOT NULL, generation INTEGER NOT NULL, "
      "inserted INTEGER NOT NULL);\n"
      "DELETE FROM vector_index_state;\n"
      // The counters' first triggers, which kept no log.
      "DROP TRIGGER IF EXISTS vector_index_ai;\n"
      "DROP TRIGGER IF EXISTS vector_index_ad;\n"
      "DROP TRIGGER IF EXISTS vector_index_au;\n";
  batch += kTriggers;
  batch += "\nDELETE FROM chunk_changes;";
  if (auto rc = conn.exec(batch); !rc) {
    (void)conn.exec("ROLLBACK TO vector_index_install; RELEASE vector_index_install;");
    return std::unexpected(DbError::query(rc.error()));
  }
  auto insert = conn.prepare("INSERT INTO vector_index_state (token, generation, inserted) VALUES (?, 0, 0)");
  if (!insert || !insert->bind(1, token) || !insert->run()) {
    (void)conn.exec("ROLLBACK TO vector_index_install; RELEASE vector_index_install;");
    return std::unexpected(DbError::query(conn.error_message()));
  }
  VTRY_VOID(conn.exec("RELEASE vector_index_install;"));
  if (own) VTRY_VOID(own->commit());
  return {};
}

constexpr std::string_view kRowColumns = "SELECT chunk_id, content, source_file, created_at, embedding, rowid FROM embeddings";

// Takes the row `stmt` stands on (kRowColumns, with a vector of at least the
// snapshot's bytes) into `snap`: its vector into the matrix of its length, or
// what the row-by-row scan would fail on.
StoredRow stored_row(const Statement& stmt) {
  StoredRow row;
  for (int col : {0, 1, 3}) {
    if (stmt.column_type(col) != SQLITE_TEXT) {
      row.error = column_type_error(stmt, col);
      break;
    }
  }
  const int source_type = stmt.column_type(2);
  if (!row.error && source_type != SQLITE_TEXT && source_type != SQLITE_NULL) row.error = column_type_error(stmt, 2);
  if (!row.error && stmt.column_type(4) != SQLITE_BLOB) row.error = column_type_error(stmt, 4);
  if (stmt.column_type(4) != SQLITE_BLOB) return row;
  row.vector = embedding::decode_embedding(stmt.column_blob(4));
  if (row.vector && row.vector->empty()) row.vector.reset();
  return row;
}
void take(Snapshot& snap, std::int64_t rowid, const StoredRow& row) {
  if (row.error) snap.bad_rows.emplace(rowid, *row.error);
  if (row.vector) snap.by_dim.try_emplace(row.vector->size(), row.vector->size()).first->second.append(rowid, *row.vector);
}
void take_row(Statement& stmt, Snapshot& snap) { take(snap, stmt.column_int(5), stored_row(stmt)); }

// Every chunk row of the caller's snapshot.
DbResult<void> load_all(Connection& conn, Snapshot& snap) {
  auto stmt = VTRY(conn.prepare(std::string(kRowColumns) +
                                " WHERE embedding IS NOT NULL AND length(embedding) >= ? ORDER BY rowid"));
  VTRY_VOID(stmt.bind(1, static_cast<std::int64_t>(snap.min_bytes)));
  while (VTRY(stmt.step())) take_row(stmt, snap);
  return {};
}

// Reads the rows `rowids` names into `snap` where the caller's snapshot still has them.
DbResult<void> read_rows(Connection& conn, Snapshot& snap, const std::vector<std::int64_t>& rowids) {
  auto stmt = VTRY(conn.prepare(std::string(kRowColumns) +
                                " WHERE rowid = ? AND embedding IS NOT NULL AND length(embedding) >= ?"));
  for (std::int64_t rowid : rowids) {
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind_all(rowid, static_cast<std::int64_t>(snap.min_bytes)));
    if (VTRY(stmt.step())) take_row(stmt, snap);
  }
  return {};
}

// Applies the changes from `snap`'s state to `now` (same token): the rows the
// log names are taken out and read again where they still are. False when the
// log no longer reaches back to `snap`'s state.
DbResult<bool> apply_changes(Connection& conn, Snapshot& snap, const ChangeStamp& now) {
  auto changed = VTRY(changed_rows(conn, snap.stamp.logged, now.logged));
  if (!changed) return false;
  const std::unordered_set<std::int64_t> rows(changed->begin(), changed->end());
  for (auto& [dim, matrix] : snap.by_dim) matrix.erase(rows);
  for (std::int64_t rowid : *changed) snap.bad_rows.erase(rowid);
  VTRY_VOID(read_rows(conn, snap, *changed));
  remember_round(snap.recent, snap.stamp.logged, now.logged, std::move(*changed));
  return true;
}

// A row's similarity to `query` as the matrix scores it: the sums in single
// precision, component by component (this file keeps products and sums
// separate roundings).
std::optional<float> similarity(std::span<const float> query, std::span<const float> row) {
  float dot = 0.0f, query_sq = 0.0f, row_sq = 0.0f;
  for (std::size_t d = 0; d < query.size(); ++d) {
    dot += query[d] * row[d];
    query_sq += query[d] * query[d];
    row_sq += row[d] * row[d];
  }
  return finish_cosine(dot, query_sq, row_sq);
}

// The search of `snap` for a snapshot in which the rows `changed` names are
// as `conn` reads them: the state's best without those rows, and those rows
// as they are, ranked together. The state's best are taken `changed` deeper,
// so none that belongs is left out by the rows taken away.
DbResult<std::vector<Match>> search_beside(Connection& conn, Cache& cache, const Snapshot& snap,
                                           const std::vector<ChangedRow>& changed, std::span<const float> query,
                                           float threshold, std::size_t limit, Scan scan, std::size_t& read) {
  const std::string key = snap.stamp.token + "/" + std::to_string(snap.min_bytes);
  std::vector<std::int64_t> rowids;
  rowids.reserve(changed.size());
  // The changed rows as this snapshot has them, and what the scan would fail on.
  std::vector<std::pair<std::int64_t, std::shared_ptr<const StoredRow>>> now;
  std::map<std::int64_t, std::string> bad_now;
  auto found = cache.rows_as_changed.find_each(key, changed);
  std::vector<RowsAsChanged<StoredRow>::Kept> kept;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const auto& row = changed[i];
    rowids.push_back(row.rowid);
    auto& held = found[i];
    if (!held) {
      auto stmt = VTRY(conn.prepare(std::string(kRowColumns) +
                                    " WHERE rowid = ? AND embedding IS NOT NULL AND length(embedding) >= ?"));
      VTRY_VOID(stmt.bind_all(row.rowid, static_cast<std::int64_t>(snap.min_bytes)));
      std::shared_ptr<const StoredRow> stored;
      if (VTRY(stmt.step())) stored = std::make_shared<const StoredRow>(stored_row(stmt));
      // Read once for every search that sees the row as changed by this entry.
      if (row.last != 0) kept.push_back({row.rowid, row.last, stored});
      held = std::move(stored);
    }
    if (!*held) continue;
    if ((*held)->error) bad_now.emplace(row.rowid, *(*held)->error);
    now.emplace_back(row.rowid, std::move(*held));
  }
  if (!kept.empty()) cache.rows_as_changed.keep_each(key, std::move(kept));
  auto was_changed = [&](std::int64_t rowid) { return std::binary_search(rowids.begin(), rowids.end(), rowid); };
  // The first row the row-by-row scan would fail on, in this snapshot.
  for (const auto& [rowid, error] : snap.bad_rows) {
    if (was_changed(rowid)) continue;
    if (!bad_now.empty() && bad_now.begin()->first < rowid) break;
    return std::unexpected(DbError::query(error));
  }
  if (!bad_now.empty()) return std::unexpected(DbError::query(bad_now.begin()->second));
  std::vector<Match> matches;
  if (auto it = snap.by_dim.find(query.size()); it != snap.by_dim.end()) {
    const Matrix& matrix = it->second;
    read = matrix.rows();
    matches = scan == Scan::every_row ? matrix.exact_top(query, threshold, limit + changed.size())
                                      : matrix.top(query, threshold, limit + changed.size(), &read);
    std::erase_if(matches, [&](const Match& m) { return was_changed(m.rowid); });
  }
  for (const auto& [rowid, row] : now) {
    if (!row->vector || row->vector->size() != query.size()) continue;
    ++read;
    if (const auto sim = similarity(query, *row->vector); sim && *sim >= threshold) matches.push_back({rowid, *sim});
  }
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.similarity > b.similarity || (a.similarity == b.similarity && a.rowid < b.rowid);
  });
  if (matches.size() > limit) matches.resize(limit);
  return matches;
}

// Brings the published matrices to the state of the caller's read
// transaction on `conn`: the changes since the published state, or every row
// when nothing of this file's state is published or the log falls short.
// Only the one reader (Cache::reader) calls it.
DbResult<void> bring_up_to_date(Cache& cache, Connection& conn, std::size_t min_bytes, bool may_load) {
  const auto state = VTRY(read_state(conn));
  if (!state) return std::unexpected(DbError::query("vector index state could not be read"));
  const auto old = cache.published.get();
  const bool same_file = old && old->stamp.token == state->token && old->min_bytes == min_bytes;
  if (same_file && old->stamp.generation == state->generation && old->stamp.logged == state->logged) return {};
  auto next = std::make_shared<Snapshot>();
  bool applied = false;
  if (same_file) {
    *next = *old;
    applied = VTRY(apply_changes(conn, *next, *state));
  }
  if (applied) {
    ++cache.appends;
    // Erased rows are left out once they are an eighth of a matrix's rows.
    for (auto& [dim, matrix] : next->by_dim) {
      if (matrix.erased() * 8 > matrix.rows() + matrix.erased()) {
        matrix = matrix.compacted();
        ++cache.compactions;
      }
    }
  } else {
    if (old && !may_load) return {};
    next = std::make_shared<Snapshot>();
    next->min_bytes = min_bytes;
    VTRY_VOID(load_all(conn, *next));
    ++cache.full_loads;
  }
  next->stamp = *state;
  cache.published.set(std::move(next));
  return {};
}

// One round of the reader, on a connection of its own, in a read transaction.
// A failure leaves the matrix as published; the next search asks again.
void read_changes(Cache& cache, const std::string& db_path, std::size_t min_bytes) {
  auto conn = open_connection(db_path);
  if (!conn) return;
  // The counters are put in place before the read transaction: the keyword
  // index's reader may be putting them in place at the same moment, and a
  // read transaction that then tries to write them fails at once instead of
  // waiting its turn.
  // A round a commit woke leaves missing counters to the next search: it
  // would change the schema beside the writer whose commit woke it.
  if (cache.load_wanted.load()) (void)read_change_stamp(*conn);
  if (!conn->exec("BEGIN")) return;
  // A round a commit woke only applies changes: loading every row is for
  // the first load (load_in_background) and for a search, in its own thread.
  (void)bring_up_to_date(cache, *conn, min_bytes, cache.load_wanted.exchange(false));
  (void)conn->exec("COMMIT");
  // Searches that overlap without a break keep the engine from starting
  // the log over; the reader runs after commits, so it sees it grow.
  restart_long_log_in_background(db_path);
}

OneReader::Round round_of(const std::shared_ptr<Cache>& cache, const std::string& db_path, std::size_t min_bytes);

// After a commit to a file whose matrix is published, the reader applies it.
void wake_after_commit(const std::string& file) {
  auto cache = g_caches.find(file);
  if (!cache) return;
  if (auto snap = cache->published.get()) cache->reader.ask(round_of(cache, file, snap->min_bytes));
}

OneReader::Round round_of(const std::shared_ptr<Cache>& cache, const std::string& db_path, std::size_t min_bytes) {
  static const bool woken_by_commits = (wake_on_commits(&wake_after_commit), true);
  (void)woken_by_commits;
  return [cache, db_path, min_bytes] { read_changes(*cache, db_path, min_bytes); };
}

// Whether the log still holds every entry after `after`.
DbResult<bool> log_reaches(Connection& conn, std::int64_t after) {
  auto first = VTRY(conn.prepare("SELECT MIN(seq) FROM chunk_changes"));
  return VTRY(first.step()) && !first.is_null(0) && first.column_int(0) <= after + 1;
}

}  // namespace

DbResult<std::optional<std::vector<std::int64_t>>> changed_rows(Connection& conn, std::int64_t after,
                                                                 std::int64_t through) {
  using Rows = std::optional<std::vector<std::int64_t>>;
  if (through <= after) return Rows(std::vector<std::int64_t>{});
  if (!VTRY(log_reaches(conn, after))) return Rows{};
  auto stmt = VTRY(conn.prepare("SELECT DISTINCT row FROM chunk_changes WHERE seq > ? AND seq <= ? ORDER BY row"));
  VTRY_VOID(stmt.bind_all(after, through));
  std::vector<std::int64_t> rows;
  while (VTRY(stmt.step())) rows.push_back(stmt.column_int(0));
  return Rows(std::move(rows));
}

void remember_round(std::vector<AppliedRound>& recent, std::int64_t from, std::int64_t to,
                    std::vector<std::int64_t> rows) {
  recent.push_back(AppliedRound{from, to, std::make_shared<const std::vector<std::int64_t>>(std::move(rows))});
  // A search reads at most kMostRowsOverlaid rows beside a state: rounds
  // further back than that many rows would never be used.
  std::size_t rows_since = 0;
  std::size_t keep = 0;
  while (keep < recent.size() && keep < kRoundsRemembered) {
    rows_since += recent[recent.size() - 1 - keep].rows->size();
    if (keep > 0 && rows_since > kMostRowsOverlaid) break;
    ++keep;
  }
  recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(keep));
}

DbResult<std::optional<std::vector<ChangedRow>>> rows_changed_between(Connection& conn, std::int64_t held,
                                                                      std::span<const AppliedRound> recent,
                                                                      const ChangeStamp& now) {
  using Rows = std::optional<std::vector<ChangedRow>>;
  std::vector<ChangedRow> out;
  if (now.logged >= held) {
    if (now.logged == held) return Rows(std::move(out));
    if (!VTRY(log_reaches(conn, held))) return Rows{};
    auto stmt = VTRY(conn.prepare(
        "SELECT row, MAX(seq) FROM chunk_changes WHERE seq > ? AND seq <= ? GROUP BY row ORDER BY row"));
    VTRY_VOID(stmt.bind_all(held, now.logged));
    while (VTRY(stmt.step())) out.push_back({stmt.column_int(0), stmt.column_int(1)});
    return Rows(std::move(out));
  }
  // Behind the state: the rounds since the snapshot's entry name the rows.
  std::vector<std::int64_t> rows;
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    rows.insert(rows.end(), it->rows->begin(), it->rows->end());
    if (it->from <= now.logged) {
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      for (std::int64_t rowid : rows) out.push_back({rowid, 0});
      return Rows(std::move(out));
    }
  }
  return Rows{};
}

DbResult<std::vector<Match>> top_matches(Connection& conn, std::span<const float> query, float threshold,
                                         std::size_t limit, std::size_t min_bytes, Scan scan) {
  auto cache = cache_for(conn);
  auto state = VTRY(read_state(conn));
  if (!state) {
    VTRY_VOID(install_state(conn));
    state = VTRY(read_state(conn));
    if (!state) return std::unexpected(DbError::query("vector index state could not be read"));
  }
  auto snap = cache->published.get();
  const auto of_this_file = [&] {
    return snap && snap->stamp.token == state->token && snap->min_bytes == min_bytes;
  };
  // The rows changed between the published state and this snapshot, shared
  // with the searches of the same snapshot; none where the state answers alone.
  std::shared_ptr<const std::optional<std::vector<ChangedRow>>> changed;
  if (of_this_file()) {
    // Commits since the published state are the reader's to apply (commits
    // wake it); this search reads the rows they changed in its own snapshot
    // beside the state, and so does one whose snapshot began before it. Past
    // kMostRowsOverlaid of them (one long file stored at once), the state
    // published last answers alone until the reader has them.
    if (snap->stamp.generation != state->generation || snap->stamp.logged != state->logged) {
      if (const auto file = database_file(conn); state->logged > snap->stamp.logged && !file.empty())
        cache->reader.ask(round_of(cache, file, min_bytes));
      using Changed = std::optional<std::vector<ChangedRow>>;
      changed = VTRY(cache->last_changed.find_or_make(snap, *state, [&]() -> DbResult<std::shared_ptr<const Changed>> {
        auto rows = VTRY(rows_changed_between(conn, snap->stamp.logged, snap->recent, *state));
        if (rows && rows->size() > kMostRowsOverlaid) rows.reset();
        return std::make_shared<const Changed>(std::move(rows));
      }));
    }
  } else {
    // Nothing of this file's state is published: the first search, or the
    // file was cleared or put in place anew. It loads the matrix as the
    // reader, in its own snapshot. With the reader at work, the first load of
    // the process leaves searches without vectors until it is done; after a
    // clear or a restore (a round a commit woke, a moment long) the search
    // is left to the row-by-row scan, which answers its snapshot.
    if (!cache->reader.try_take()) {
      if (snap) return std::unexpected(DbError::query("the vector matrix is being loaded anew"));
      return std::vector<Match>{};
    }
    auto loaded = bring_up_to_date(*cache, conn, min_bytes, true);
    cache->reader.give_back(round_of(cache, database_file(conn), min_bytes));
    if (!loaded) return std::unexpected(loaded.error());
    snap = cache->published.get();
    if (!of_this_file()) return std::vector<Match>{};
  }
  if (query.empty()) return std::vector<Match>{};
  std::size_t read = 0;
  std::vector<Match> matches;
  if (changed && *changed) {
    matches = VTRY(search_beside(conn, *cache, *snap, **changed, query, threshold, limit, scan, read));
    cache->overlaid.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (!snap->bad_rows.empty()) return std::unexpected(DbError::query(snap->bad_rows.begin()->second));
    auto it = snap->by_dim.find(query.size());
    if (it == snap->by_dim.end()) return std::vector<Match>{};
    const Matrix& matrix = it->second;
    read = matrix.rows();
    matches = scan == Scan::every_row ? matrix.exact_top(query, threshold, limit)
                                      : matrix.top(query, threshold, limit, &read);
  }
  cache->searches.fetch_add(1, std::memory_order_relaxed);
  cache->exact_rows_read.fetch_add(read, std::memory_order_relaxed);
  return matches;
}

ChangeStamp peek_change_stamp(Connection& conn) {
  auto state = read_state(conn);
  if (!state || !*state) return {};
  return **state;
}

ChangeStamp read_change_stamp(Connection& conn) {
  auto state = read_state(conn);
  if (state && !*state && install_state(conn)) state = read_state(conn);
  if (!state || !*state) return {};
  return **state;
}

DbResult<void> put_change_counters_in_place(Connection& conn) {
  if (VTRY(read_state(conn))) return {};
  return install_state(conn);
}

std::optional<std::int64_t> keyword_index_checked_through(Connection& conn, const ChangeStamp& stamp) {
  if (!stamp.valid()) return std::nullopt;
  auto cache = cache_for(conn);
  ChangeStamp checked;
  std::int64_t through = 0;
  {
    util::MutexLock lock(g_keyword_check_mutex);
    checked = cache->keyword_checked;
    through = cache->keyword_checked_through;
  }
  if (!checked.valid() || checked.token != stamp.token) return std::nullopt;
  // Every change moves the generation; inserts also move the insert count.
  // Equal steps of both mean nothing but inserts happened.
  const std::int64_t changes = stamp.generation - checked.generation;
  if (changes < 0) return std::nullopt;
  if (stamp.inserted - checked.inserted == changes) return through;
  // Rows deleted or updated keep or drop their entries with them while the
  // index's triggers are in place; the rows the log names at or below the
  // checked id are looked at one by one, each still there to have its entry.
  const auto changed = changed_rows(conn, checked.logged, stamp.logged);
  if (!changed || !*changed) return std::nullopt;
  constexpr std::size_t kMostRowsLookedAt = 1000;
  if ((*changed)->size() > kMostRowsLookedAt) return std::nullopt;
  auto row = conn.prepare("SELECT EXISTS (SELECT 1 FROM embeddings WHERE rowid = ?)");
  auto entry = conn.prepare("SELECT EXISTS (SELECT 1 FROM embeddings_fts_docsize WHERE id = ?)");
  if (!row || !entry) return std::nullopt;
  auto holds = [](Statement& stmt, std::int64_t rowid) -> std::optional<bool> {
    if (!stmt.reset() || !stmt.bind(1, rowid)) return std::nullopt;
    auto stepped = stmt.step();
    if (!stepped || !*stepped) return std::nullopt;
    return stmt.column_int(0) != 0;
  };
  for (std::int64_t rowid : **changed) {
    if (rowid > through) break;
    const auto present = holds(*row, rowid);
    if (!present) return std::nullopt;
    if (!*present) continue;
    const auto indexed = holds(*entry, rowid);
    if (!indexed || !*indexed) return std::nullopt;
  }
  return through;
}

void mark_keyword_index_checked(Connection& conn, const ChangeStamp& stamp, std::int64_t checked_through) {
  auto cache = cache_for(conn);
  util::MutexLock lock(g_keyword_check_mutex);
  cache->keyword_checked = stamp;
  cache->keyword_checked_through = checked_through;
}

bool load_in_background(const std::string& db_path, std::size_t min_bytes) {
  std::shared_ptr<Cache> cache;
  std::string file;
  {
    auto conn = open_connection(db_path);
    if (!conn) return false;
    cache = cache_for(*conn);
    file = database_file(*conn);
  }
  if (cache->published.get() || cache->reader.busy()) return false;
  cache->load_wanted.store(true);
  return cache->reader.ask(round_of(cache, file, min_bytes));
}

void clear() { g_caches.clear(); }

Stats stats_for(Connection& conn) {
  auto cache = cache_for(conn);
  const auto snap = cache->published.get();
  Stats stats;
  if (snap) {
    for (const auto& [dim, m] : snap->by_dim) {
      stats.rows += m.rows();
      stats.erased += m.erased();
      stats.bytes += m.bytes();
      stats.compact_bytes += m.compact_bytes();
    }
  }
  stats.full_loads = cache->full_loads;
  stats.appends = cache->appends;
  stats.compactions = cache->compactions;
  stats.overlaid = cache->overlaid.load(std::memory_order_relaxed);
  stats.searches = cache->searches.load(std::memory_order_relaxed);
  stats.exact_rows_read = cache->exact_rows_read.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace db::vector_index
