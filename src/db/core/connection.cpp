#include "db/core/connection.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <sqlite3.h>

#include "platform/credential_store.hpp"
#include "platform/secure_file.hpp"
#include "util/console.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

// The engine's page cipher with algorithms looked up once and per-thread
// contexts (src/sqlcipher/engine.c).
extern "C" int velmorant_engine_use_cached_crypto(void);

namespace db {

namespace {

// The credential-store entry that holds the key when no key file is named.
constexpr std::string_view kDbKeyEntry = "db-encryption-key";

struct Gate {
  util::Mutex mutex;
  std::condition_variable_any changed;
  int readers GUARDED_BY(mutex) = 0;
  bool exclusive GUARDED_BY(mutex) = false;
};

Gate& gate() {
  static Gate g;
  return g;
}

void enter_shared() {
  auto& g = gate();
  util::MutexLock lock(g.mutex);
  g.changed.wait(lock, [&]() REQUIRES(g.mutex) { return !g.exclusive; });
  ++g.readers;
}

void leave_shared() {
  auto& g = gate();
  {
    util::MutexLock lock(g.mutex);
    --g.readers;
  }
  g.changed.notify_all();
}

// Idle connections, most recently given back last. Bounded so that a process
// that touches many database files (or many threads at once) keeps few open.
constexpr std::size_t kMaxIdle = 16;

struct IdleConnection {
  GatedConnection::Origin origin;
  sqlite3* handle = nullptr;
  std::shared_ptr<StatementCache> statements;  // kept with the handle
};

void close_idle(IdleConnection& c) {
  close_statement_cache(c.statements);
  sqlite3_close_v2(c.handle);
}

struct IdlePool {
  util::Mutex mutex;
  std::vector<IdleConnection> idle GUARDED_BY(mutex);
};

IdlePool& idle_pool() {
  static IdlePool pool;
  return pool;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

// A connection may wait idle only when the next user cannot tell it from a
// fresh one.
bool is_clean(sqlite3* handle) {
  if (sqlite3_get_autocommit(handle) == 0) return false;
  // Full-text tables keep prepared statements of their own; only one still
  // in the middle of a run would carry state over.
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr; s = sqlite3_next_stmt(handle, s)) {
    if (sqlite3_stmt_busy(s)) return false;
  }
  if (sqlite3_db_name(handle, 2) != nullptr) return false;  // something attached
  int foreign_keys = 0;
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys);
  return foreign_keys == 1;
}

// An idle connection to `path` opened with `key`, still on the file now at
// `path`; stale ones met on the way are closed.
std::optional<IdleConnection> take_idle(const std::string& path, const std::string& key) {
  auto& pool = idle_pool();
  std::vector<IdleConnection> stale;
  std::optional<IdleConnection> found;
  const auto identity = file_identity(path);
  {
    util::MutexLock lock(pool.mutex);
    for (auto it = pool.idle.end(); it != pool.idle.begin();) {
      --it;
      if (it->origin.path != path) continue;
      if (!identity || it->origin.key != key || it->origin.device != identity->first ||
          it->origin.inode != identity->second) {
        stale.push_back(std::move(*it));
        it = pool.idle.erase(it);
        continue;
      }
      found = std::move(*it);
      pool.idle.erase(it);
      break;
    }
  }
  // The file of a stale connection is no longer at `path`, but its log and
  // shared-memory names are: closing must not delete those by name.
  for (auto& c : stale) {
    int keep = 1;
    sqlite3_file_control(c.handle, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    close_idle(c);
  }
  return found;
}

void give_back(GatedConnection::Origin origin, sqlite3* handle, std::shared_ptr<StatementCache> statements) {
  auto& pool = idle_pool();
  std::optional<IdleConnection> evicted;
  {
    util::MutexLock lock(pool.mutex);
    if (pool.idle.size() >= kMaxIdle) {
      evicted = std::move(pool.idle.front());
      pool.idle.erase(pool.idle.begin());
    }
    pool.idle.push_back(IdleConnection{std::move(origin), handle, std::move(statements)});
  }
  if (evicted) close_idle(*evicted);
}

SqliteError cant_open(std::string message) { return SqliteError{SQLITE_CANTOPEN, std::move(message)}; }

std::string new_key() { return util::to_hex(util::random_bytes(32)); }

bool is_valid_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!util::is_hex_digit(c)) return false;
  }
  return true;
}

SqlResult<std::string> key_from_file(const std::filesystem::path& path) {
  auto data = platform::read_file(path);
  if (data) {
    if (!util::is_valid_utf8(*data)) {
      return std::unexpected(cant_open("db key file read failed: stream did not contain valid UTF-8"));
    }
    const std::string_view key = util::trim(*data);
    if (is_valid_key(key)) return std::string(key);
    return std::unexpected(cant_open(
        "db key file invalid: " + path.string() +
        " does not contain a valid 64-character hex key \xE2\x80\x94 refusing to treat this as a fresh install and "
        "generate a replacement. Fix or deliberately remove the file if it's meant to be regenerated."));
  }
  if (data.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(cant_open("db key file read failed: " + data.error().message()));
  }
  if (path.has_parent_path() && !path.parent_path().empty()) {
    auto made = platform::create_private_dirs(path.parent_path());
    if (!made) return std::unexpected(cant_open("failed to create db key file's directory: " + made.error()));
  }
  const std::string key = new_key();
  auto created = platform::create_private_file_exclusive(path, key);
  if (!created) return std::unexpected(cant_open("failed to write new db key file: " + created.error()));
  if (*created) return key;
  // Another process made the file between our read and our write: use its key.
  return key_from_file(path);
}

SqlResult<std::string> key_from_credential_store() {
  auto store = platform::credential_store();
  if (!store) return std::unexpected(cant_open("keyring entry init failed: no credential store"));
  auto stored = store->get(kDbKeyEntry);
  if (!stored) return std::unexpected(cant_open("keyring read failed: " + stored.error()));
  if (*stored) {
    // A foreign or damaged entry must not reach the key pragma, and must never
    // be replaced: the database it keys would be lost.
    if (!is_valid_key(**stored)) {
      return std::unexpected(cant_open("keyring read failed: stored database key is not 64 hex digits"));
    }
    return **stored;
  }
  auto created = store->create(kDbKeyEntry, new_key());
  if (!created) return std::unexpected(cant_open("failed to store new db encryption key: " + created.error()));
  if (!is_valid_key(*created)) {
    return std::unexpected(cant_open("keyring read failed: stored database key is not 64 hex digits"));
  }
  return *created;
}

}  // namespace

GatedConnection::GatedConnection(Connection conn, std::optional<Origin> origin)
    : Connection(std::move(conn)), holds_gate_(true), origin_(std::move(origin)) {}

GatedConnection::GatedConnection(GatedConnection&& other) noexcept
    : Connection(std::move(other)),
      holds_gate_(std::exchange(other.holds_gate_, false)),
      lent_(std::exchange(other.lent_, false)),
      origin_(std::exchange(other.origin_, std::nullopt)) {}

GatedConnection GatedConnection::lent(const GatedConnection& owner) {
  GatedConnection conn(Connection(owner.handle(), owner.statement_cache()), std::nullopt);
  conn.holds_gate_ = false;
  conn.lent_ = true;
  return conn;
}

GatedConnection::~GatedConnection() {
  if (lent_) {
    (void)take_statement_cache();
    (void)release();
    return;
  }
  // Given back before the gate is left, so an exclusive holder that waits for
  // no connection to be in use finds it idle and closes it.
  if (origin_ && handle() != nullptr && is_clean(handle())) {
    auto statements = take_statement_cache();
    give_back(std::move(*origin_), release(), std::move(statements));
  }
  close();
  if (holds_gate_) leave_shared();
}

void close_idle_connections() {
  auto& pool = idle_pool();
  std::vector<IdleConnection> idle;
  {
    util::MutexLock lock(pool.mutex);
    idle.swap(pool.idle);
  }
  for (auto& c : idle) close_idle(c);
}

ExclusiveDatabaseGate::ExclusiveDatabaseGate(std::chrono::milliseconds timeout) {
  auto& g = gate();
  util::MutexLock lock(g.mutex);
  if (!g.changed.wait_for(lock, timeout, [&]() REQUIRES(g.mutex) { return !g.exclusive; })) return;
  g.exclusive = true;
  if (!g.changed.wait_for(lock, timeout, [&]() REQUIRES(g.mutex) { return g.readers == 0; })) {
    g.exclusive = false;
    lock.unlock();
    g.changed.notify_all();
    return;
  }
  acquired_ = true;
  lock.unlock();
  close_idle_connections();
}

ExclusiveDatabaseGate::~ExclusiveDatabaseGate() {
  if (!acquired_) return;
  auto& g = gate();
  {
    util::MutexLock lock(g.mutex);
    g.exclusive = false;
  }
  g.changed.notify_all();
}

SqlResult<std::string> get_or_create_db_key() {
  static util::Mutex key_mutex;
  util::MutexLock lock(key_mutex);
  if (const char* file = std::getenv("VELMORANT_DB_KEY_FILE")) {
    if (util::is_valid_utf8(file)) return key_from_file(file);
  }
  return key_from_credential_store();
}

namespace {

// Where get_or_create_db_key() reads the key now: the key file (a rewritten
// file is another source: a stat costs little), else the credential store
// instance.
struct KeySource {
  std::string key_file;
  ino_t inode = 0;
  std::int64_t modified_ns = -1;
  off_t size = -1;
  const void* store = nullptr;
  bool operator==(const KeySource&) const = default;
};

KeySource current_key_source() {
  if (const char* file = std::getenv("VELMORANT_DB_KEY_FILE"); file && util::is_valid_utf8(file)) {
    KeySource source{file};
    struct stat st {};
    if (::stat(file, &st) == 0) {
      source.inode = st.st_ino;
      source.modified_ns = util::nanoseconds(st.st_mtim);
      source.size = st.st_size;
    }
    return source;
  }
  KeySource source;
  source.store = platform::credential_store().get();
  return source;
}

struct CachedKey {
  std::string db_path;
  KeySource source;
  std::string key;
};

util::Mutex g_cached_key_mutex;
std::optional<CachedKey> g_cached_key GUARDED_BY(g_cached_key_mutex);

// The key that connections to `db_path` apply: get_or_create_db_key() read
// once and kept while the path and the key's source (the key file named by
// VELMORANT_DB_KEY_FILE, or the installed credential store) stay the same, so
// an open does not ask the credential store each time. A failure is not kept.
// Restore and the plain-file encryption re-key data to this same key, so they
// keep it valid; a flow that replaces the stored key calls forget_db_key().
SqlResult<std::string> db_key_for(const std::string& db_path) {
  const KeySource source = current_key_source();
  {
    util::MutexLock lock(g_cached_key_mutex);
    if (g_cached_key && g_cached_key->db_path == db_path && g_cached_key->source == source) return g_cached_key->key;
  }
  auto key = get_or_create_db_key();
  if (!key) return key;
  // Taken again: the first use may just have written the key file.
  CachedKey fresh{db_path, current_key_source(), *key};
  util::MutexLock lock(g_cached_key_mutex);
  g_cached_key = std::move(fresh);
  return key;
}

}  // namespace

void forget_db_key() {
  util::MutexLock lock(g_cached_key_mutex);
  g_cached_key.reset();
}

std::string raw_key_literal(std::string_view key_hex) { return "\"x'" + std::string(key_hex) + "'\""; }

SqlResult<void> exec_draining_rows(Connection& conn, std::string_view sql) {
  auto stmt = VTRY(conn.prepare(sql));
  if (const int params = stmt.parameter_count(); params != 0) {
    return std::unexpected(SqliteError{SQLITE_RANGE, "Wrong number of parameters: expected 0, got " +
                                                         std::to_string(params)});
  }
  return stmt.run();
}

namespace {

// When a statement of this process last looked for the write lock in vain.
std::atomic<std::chrono::steady_clock::rep> g_writer_waited_at{0};

bool writer_waiting() {
  const auto at = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(g_writer_waited_at.load(std::memory_order_relaxed)));
  return std::chrono::steady_clock::now() - at < std::chrono::milliseconds(2);
}

}  // namespace

void set_busy_wait(Connection& conn, std::chrono::milliseconds limit) {
  static_assert(sizeof(void*) >= sizeof(std::int64_t));
  sqlite3_busy_handler(
      conn.handle(),
      [](void* limit_ms, int looks) -> int {
        thread_local std::chrono::steady_clock::time_point since;
        const auto now = std::chrono::steady_clock::now();
        g_writer_waited_at.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        if (looks == 0) since = now;
        if (now - since >= std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(limit_ms))) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
      },
      reinterpret_cast<void*>(static_cast<std::intptr_t>(limit.count())));
}

struct BatchCommittedOnExit::State {
  std::string path;
  std::optional<GatedConnection> conn;  // in its transaction, from the first write on
  int apart = 0;
};

namespace {

// The batch of this thread, if any.
thread_local BatchCommittedOnExit::State* t_batch = nullptr;

SqlResult<void> commit_batch(BatchCommittedOnExit::State& state) {
  if (!state.conn) return {};
  GatedConnection conn = std::move(*state.conn);
  state.conn.reset();
  if (sqlite3_get_autocommit(conn.handle()) != 0) {
    return std::unexpected(SqliteError{SQLITE_ABORT, "the batched writes were rolled back by an earlier failure"});
  }
  auto committed = conn.exec("COMMIT");
  if (!committed) (void)conn.exec("ROLLBACK");
  return committed;
}

// For the commits no caller is there to hear of: the end of a batch and the
// start of work apart from it.
void commit_batch_or_tell(BatchCommittedOnExit::State& state) {
  if (auto committed = commit_batch(state); !committed) {
    util::console::err("Could not commit batched database writes: " + committed.error().message);
  }
}

}  // namespace

SqlResult<GatedConnection> BatchCommittedOnExit::lend(State& state) {
  if (!state.conn) {
    // A writer of this process that waits for the lock goes first: batches
    // of one file after another begin as soon as the last one ended, and a
    // waiter that looks once a millisecond might not find it free for as
    // long as files keep coming.
    for (int i = 0; i < 5 && writer_waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++state.apart;
    auto conn = open_connection(state.path);
    --state.apart;
    if (!conn) return std::unexpected(conn.error());
    VTRY_VOID(conn->exec("BEGIN IMMEDIATE"));
    state.conn.emplace(std::move(*conn));
  }
  return GatedConnection::lent(*state.conn);
}

BatchCommittedOnExit::BatchCommittedOnExit(std::string db_path) {
  if (t_batch != nullptr) return;
  state_ = std::make_unique<State>();
  state_->path = std::move(db_path);
  t_batch = state_.get();
}

BatchCommittedOnExit::~BatchCommittedOnExit() {
  if (!state_) return;
  t_batch = nullptr;
  commit_batch_or_tell(*state_);
}

SqlResult<void> BatchCommittedOnExit::commit() { return t_batch ? commit_batch(*t_batch) : SqlResult<void>{}; }

SqlResult<void> BatchCommittedOnExit::begin() {
  if (t_batch == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "no batch on this thread"});
  auto conn = VTRY(lend(*t_batch));
  return {};
}

bool BatchCommittedOnExit::holds_write_lock() { return t_batch != nullptr && t_batch->conn.has_value(); }

BatchCommittedOnExit::Apart::Apart() : state_(t_batch) {
  if (!state_) return;
  commit_batch_or_tell(*state_);
  ++state_->apart;
}

BatchCommittedOnExit::Apart::~Apart() {
  if (state_) --state_->apart;
}

namespace {

std::atomic<CommitListener> g_commit_listener{nullptr};

// Takes the place of the engine's own hook, which copies the log back once a
// commit leaves a thousand pages in it; this does the same, then tells the listener.
int after_commit(void*, sqlite3* handle, const char* name, int pages) {
  if (pages >= 1000) (void)sqlite3_wal_checkpoint(handle, name);
  if (auto listener = g_commit_listener.load(std::memory_order_acquire)) {
    if (const char* file = sqlite3_db_filename(handle, name)) listener(file);
  }
  return SQLITE_OK;
}

}  // namespace

void set_commit_listener(CommitListener listener) { g_commit_listener.store(listener, std::memory_order_release); }

SqlResult<GatedConnection> open_connection(const std::string& db_path) {
  if (t_batch != nullptr && t_batch->apart == 0 && t_batch->path == db_path)
    return BatchCommittedOnExit::lend(*t_batch);
  // Before the first key is applied; on failure the engine's own glue stays.
  static std::once_flag cipher_once;
  std::call_once(cipher_once, [] { (void)velmorant_engine_use_cached_crypto(); });
  // The gate is entered before an idle connection is taken, so an exclusive
  // holder never finds a connection that is neither idle nor counted.
  enter_shared();
  struct SharedHold {
    bool held = true;
    ~SharedHold() {
      if (held) leave_shared();
    }
  } hold;
  // A database in a folder that does not exist cannot open; it fails here,
  // with the engine's own error, before a key is looked up (and perhaps made).
  if (const auto folder = std::filesystem::path(db_path).parent_path(); !folder.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      auto raw = Connection::open_raw(db_path);
      if (!raw) return std::unexpected(raw.error());
    }
  }
  auto key = db_key_for(db_path);
  if (key) {
    if (auto idle = take_idle(db_path, *key)) {
      hold.held = false;
      return GatedConnection(Connection(idle->handle, std::move(idle->statements)), std::move(idle->origin));
    }
  }
  auto raw = VTRY(Connection::open_raw(db_path));
  hold.held = false;
  GatedConnection conn(std::move(raw), std::nullopt);
  if (!key) return std::unexpected(key.error());
  VTRY_VOID(exec_draining_rows(conn, "PRAGMA key = " + raw_key_literal(*key)));
  set_busy_wait(conn, kBusyWait);
  // Write-ahead logging: readers never wait for the writer and a commit costs
  // no sync of the main file, which matters with a commit per stored chunk.
  // Switching reads the file, so with a wrong key it fails here; that failure
  // is left to the first real read to report.
  (void)exec_draining_rows(conn, "PRAGMA journal_mode = WAL");
  (void)exec_draining_rows(conn, "PRAGMA synchronous = NORMAL");
  sqlite3_wal_hook(conn.handle(), &after_commit, nullptr);
  // A pooled connection serves many requests: a page cache larger than the
  // engine's 2 MB default keeps the chunk table's hot pages decrypted between
  // them (the engine keeps it while no other connection wrote).
  (void)exec_draining_rows(conn, "PRAGMA cache_size = -16384");
  // Only a connection set up in full may wait idle for the next operation;
  // such a one serves many, so it keeps its prepared statements.
  if (auto identity = file_identity(db_path)) {
    conn.origin_ = GatedConnection::Origin{db_path, *key, identity->first, identity->second};
    conn.cache_statements();
  }
  return conn;
}

}  // namespace db
