#include "db/search/vector_index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <tuple>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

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

struct Cache {
  util::SharedMutex mutex;
  std::atomic<bool> warming{false};  // a background load runs
  bool loaded GUARDED_BY(mutex) = false;
  std::string token GUARDED_BY(mutex);
  std::int64_t generation GUARDED_BY(mutex) = 0;
  std::int64_t inserted GUARDED_BY(mutex) = 0;
  std::int64_t max_rowid GUARDED_BY(mutex) = 0;
  std::size_t min_bytes GUARDED_BY(mutex) = 0;
  std::map<std::size_t, Matrix> by_dim GUARDED_BY(mutex);
  std::optional<std::string> row_error GUARDED_BY(mutex);  // the first row the scan would fail on
  std::uint64_t full_loads GUARDED_BY(mutex) = 0;
  std::atomic<std::uint64_t> searches{0};
  std::atomic<std::uint64_t> exact_rows_read{0};
  std::uint64_t appends GUARDED_BY(mutex) = 0;
  ChangeStamp keyword_checked GUARDED_BY(g_keyword_check_mutex);
  std::int64_t keyword_checked_through GUARDED_BY(g_keyword_check_mutex) = 0;
  // The file and schema version for which the three triggers were last found.
  util::Mutex triggers_mutex;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> triggers_seen GUARDED_BY(triggers_mutex);
};
PerDatabase<Cache> g_caches;

// Set on the background loader's thread, whose own call must do the load.
thread_local bool t_loading_here = false;

std::shared_ptr<Cache> cache_for(Connection& conn) { return g_caches.get(conn); }

struct State {
  std::string token;
  std::int64_t generation = 0;
  std::int64_t inserted = 0;
};

constexpr std::string_view kTriggers =
    "CREATE TRIGGER IF NOT EXISTS vector_index_ai AFTER INSERT ON embeddings BEGIN\n"
    "    UPDATE vector_index_state SET generation = generation + 1, inserted = inserted + 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_index_ad AFTER DELETE ON embeddings BEGIN\n"
    "    UPDATE vector_index_state SET generation = generation + 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS vector_index_au AFTER UPDATE ON embeddings BEGIN\n"
    "    UPDATE vector_index_state SET generation = generation + 1;\n"
    "END;";

// Whether the three triggers are in place. Looking for them scans the
// schema, which two reads of the counters per search would pay each time; a
// file's schema version moves with every change to its schema, so a finding
// holds while the file and the version are those it was made for.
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
                   "('vector_index_ai', 'vector_index_ad', 'vector_index_au')"));
  VTRY(triggers.step());
  const bool present = triggers.column_int(0) == 3;
  if (present && cache) {
    util::MutexLock lock(cache->triggers_mutex);
    cache->triggers_seen = key;
  }
  return present;
}

// The change counters, or nothing when the table or a trigger is missing.
DbResult<std::optional<State>> read_state(Connection& conn) {
  // A restored or re-encrypted database is a new file that may carry an old
  // copy of the counters; the file's identity tells it from the one cached.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
  struct stat st{};
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (file && *file && ::stat(file, &st) == 0) identity.emplace(st.st_dev, st.st_ino);
  if (!VTRY(triggers_in_place(conn, identity))) return std::optional<State>{};
  auto stmt = conn.prepare("SELECT token, generation, inserted FROM vector_index_state");
  if (!stmt) return std::optional<State>{};
  if (!VTRY(stmt->step())) return std::optional<State>{};
  std::string token = stmt->column_text(0);
  if (identity) token += "@" + std::to_string(identity->first) + ":" + std::to_string(identity->second);
  return std::optional<State>(State{std::move(token), stmt->column_int(1), stmt->column_int(2)});
}

// Makes the state row and triggers anew under a fresh token, so every cached
// matrix of this file is dropped. Outside a transaction it first takes the
// write lock, waiting its turn, and keeps counters another connection put in
// place meanwhile: the vector and keyword loaders start together on a new
// file, and a second fresh token would throw away the first one's load.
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
      "DELETE FROM vector_index_state;\n";
  batch += kTriggers;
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

// Reads rows with a row id above `after` into the cache; returns how many rows
// (with or without a vector) lie above it.
DbResult<std::int64_t> load_rows(Connection& conn, Cache& cache, std::int64_t after) REQUIRES(cache.mutex) {
  auto total = VTRY(conn.prepare("SELECT COUNT(*), MAX(rowid) FROM embeddings WHERE rowid > ?"));
  VTRY_VOID(total.bind(1, after));
  VTRY(total.step());
  const std::int64_t above = total.column_int(0);
  if (!total.is_null(1)) cache.max_rowid = std::max(cache.max_rowid, total.column_int(1));

  auto stmt =
      VTRY(conn.prepare("SELECT chunk_id, content, source_file, created_at, embedding, rowid FROM embeddings "
                        "WHERE embedding IS NOT NULL AND length(embedding) >= ? AND rowid > ? ORDER BY rowid"));
  VTRY_VOID(stmt.bind_all(static_cast<std::int64_t>(cache.min_bytes), after));
  while (VTRY(stmt.step())) {
    if (!cache.row_error) {
      for (int col : {0, 1, 3}) {
        if (stmt.column_type(col) != SQLITE_TEXT) {
          cache.row_error = column_type_error(stmt, col);
          break;
        }
      }
      const int source_type = stmt.column_type(2);
      if (!cache.row_error && source_type != SQLITE_TEXT && source_type != SQLITE_NULL) {
        cache.row_error = column_type_error(stmt, 2);
      }
      if (!cache.row_error && stmt.column_type(4) != SQLITE_BLOB) cache.row_error = column_type_error(stmt, 4);
    }
    if (stmt.column_type(4) != SQLITE_BLOB) continue;
    const auto bytes = stmt.column_blob(4);
    auto vector = embedding::decode_embedding(bytes);
    if (!vector || vector->empty()) continue;
    auto& matrix = cache.by_dim.try_emplace(vector->size(), vector->size()).first->second;
    matrix.append(stmt.column_int(5), *vector);
  }
  return above;
}

}  // namespace

DbResult<std::vector<Match>> top_matches(Connection& conn, std::span<const float> query, float threshold,
                                         std::size_t limit, std::size_t min_bytes, Scan scan) {
  auto cache = cache_for(conn);
  if (cache->warming.load(std::memory_order_acquire) && !t_loading_here) return std::vector<Match>{};
  auto state = VTRY(read_state(conn));
  if (!state) {
    VTRY_VOID(install_state(conn));
    state = VTRY(read_state(conn));
    if (!state) return std::unexpected(DbError::query("vector index state could not be read"));
  }
  // Most searches find the matrix current: that is told under the shared
  // lock, so they do not queue behind each other for the exclusive one.
  bool up_to_date = false;
  {
    util::ReaderLock lock(cache->mutex);
    up_to_date = cache->loaded && cache->token == state->token && cache->min_bytes == min_bytes &&
                 cache->generation == state->generation;
  }
  if (!up_to_date) {
    util::WriterLock lock(cache->mutex);
    const bool same_file = cache->loaded && cache->token == state->token && cache->min_bytes == min_bytes;
    const bool current = same_file && cache->generation == state->generation;
    const std::int64_t new_inserts = state->inserted - cache->inserted;
    const bool only_inserts =
        same_file && new_inserts > 0 && state->generation - cache->generation == new_inserts;
    if (!current) {
      bool appended = false;
      if (only_inserts) {
        const std::int64_t above = VTRY(load_rows(conn, *cache, cache->max_rowid));
        // Every insert since the load must lie above the old row ids; otherwise reload.
        appended = above == new_inserts;
        if (appended) ++cache->appends;
      }
      if (!appended) {
        cache->by_dim.clear();
        cache->row_error.reset();
        cache->max_rowid = 0;
        cache->min_bytes = min_bytes;
        cache->loaded = false;
        VTRY(load_rows(conn, *cache, std::numeric_limits<std::int64_t>::min()));
        for (auto& [dim, m] : cache->by_dim) m.shrink_to_fit();
        ++cache->full_loads;
      }
      cache->loaded = true;
      cache->token = state->token;
      cache->generation = state->generation;
      cache->inserted = state->inserted;
    }
  }
  util::ReaderLock lock(cache->mutex);
  if (cache->row_error) return std::unexpected(DbError::query(*cache->row_error));
  auto it = cache->by_dim.find(query.size());
  if (query.empty() || it == cache->by_dim.end()) return std::vector<Match>{};
  const Matrix& matrix = it->second;
  std::size_t read = matrix.rows();
  auto matches = scan == Scan::every_row ? matrix.exact_top(query, threshold, limit)
                                         : matrix.top(query, threshold, limit, &read);
  cache->searches.fetch_add(1, std::memory_order_relaxed);
  cache->exact_rows_read.fetch_add(read, std::memory_order_relaxed);
  return matches;
}

ChangeStamp peek_change_stamp(Connection& conn) {
  auto state = read_state(conn);
  if (!state || !*state) return {};
  return {(*state)->token, (*state)->generation, (*state)->inserted};
}

ChangeStamp read_change_stamp(Connection& conn) {
  auto state = read_state(conn);
  if (state && !*state && install_state(conn)) state = read_state(conn);
  if (!state || !*state) return {};
  return {(*state)->token, (*state)->generation, (*state)->inserted};
}

std::optional<std::int64_t> keyword_index_checked_through(Connection& conn, const ChangeStamp& stamp) {
  if (!stamp.valid()) return std::nullopt;
  auto cache = cache_for(conn);
  util::MutexLock lock(g_keyword_check_mutex);
  const ChangeStamp& checked = cache->keyword_checked;
  if (!checked.valid() || checked.token != stamp.token) return std::nullopt;
  // Every change moves the generation; inserts also move the insert count.
  // Equal steps of both mean nothing but inserts happened.
  const std::int64_t changes = stamp.generation - checked.generation;
  if (changes < 0 || stamp.inserted - checked.inserted != changes) return std::nullopt;
  return cache->keyword_checked_through;
}

void mark_keyword_index_checked(Connection& conn, const ChangeStamp& stamp, std::int64_t checked_through) {
  auto cache = cache_for(conn);
  util::MutexLock lock(g_keyword_check_mutex);
  cache->keyword_checked = stamp;
  cache->keyword_checked_through = checked_through;
}

bool load_in_background(const std::string& db_path, std::size_t min_bytes) {
  std::shared_ptr<Cache> cache;
  {
    auto conn = open_connection(db_path);
    if (!conn) return false;
    cache = cache_for(*conn);
  }
  {
    util::ReaderLock lock(cache->mutex);
    if (cache->loaded) return false;
  }
  if (cache->warming.exchange(true)) return false;
  const bool started = util::start_in_background([cache, db_path, min_bytes] {
    t_loading_here = true;
    auto conn = open_connection(db_path);
    // The change counters are put in place before the read transaction: the
    // keyword index's loader may be putting them in place at the same moment,
    // and a read transaction that then tries to write them fails at once
    // instead of waiting its turn, which would leave the load undone.
    if (conn) (void)read_change_stamp(*conn);
    if (conn && conn->exec("BEGIN")) {
      // An empty query loads the matrix and scans nothing. A failure leaves
      // the load to the next search, as without a background load.
      (void)top_matches(*conn, {}, 1.0f, 0, min_bytes);
      (void)conn->exec("COMMIT");
    }
    t_loading_here = false;
    cache->warming.store(false, std::memory_order_release);
  });
  if (!started) cache->warming.store(false, std::memory_order_release);
  return started;
}

void clear() { g_caches.clear(); }

Stats stats_for(Connection& conn) {
  auto cache = cache_for(conn);
  util::ReaderLock lock(cache->mutex);
  Stats stats;
  for (const auto& [dim, m] : cache->by_dim) {
    stats.rows += m.rows();
    stats.bytes += m.bytes();
    stats.compact_bytes += m.compact_bytes();
  }
  stats.full_loads = cache->full_loads;
  stats.appends = cache->appends;
  stats.searches = cache->searches.load(std::memory_order_relaxed);
  stats.exact_rows_read = cache->exact_rows_read.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace db::vector_index
