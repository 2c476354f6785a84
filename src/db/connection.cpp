/*
 * Opens keyed database connections and lets one holder keep them out for a while. Each
 * GatedConnection counts as a reader of a process-wide gate; the exclusive side first blocks new
 * readers and then waits for the count to reach zero. The key comes from the file named in the
 * environment or else from the credential store, and is created on first use. An existing key that
 * cannot be read or is malformed is an error and is not replaced, since data encrypted with it
 * would become unreadable.
 */
#include "db/connection.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <sqlite3.h>

#include "platform/credential_store.hpp"
#include "platform/secure_file.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace db {

namespace {

// The mutex guards both fields. exclusive is already set while its owner still waits for readers
// to leave, and each change that can let a waiter go on is followed by a notify.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int readers = 0;
  bool exclusive = false;
};

Gate& gate() {
  static Gate g;
  return g;
}

// Waits without a time limit, so a thread that holds the exclusive gate must not open a gated
// connection: it would wait for itself.
void enter_shared() {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  g.changed.wait(lock, [&] { return !g.exclusive; });
  ++g.readers;
}

void leave_shared() {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    --g.readers;
  }
  // Readers and exclusive waiters share one condition variable; waking a single thread could pick
  // one that still cannot proceed.
  g.changed.notify_all();
}

SqliteError cant_open(std::string message) { return SqliteError{SQLITE_CANTOPEN, std::move(message)}; }

std::string new_key() { return util::to_hex(util::random_bytes(32)); }

// 64 hex digits are the 32 bytes new_key draws. The check also keeps quotes out of the SQL that
// raw_key_literal builds.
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
  // Only a missing file may lead to a new key; another read error, such as denied access, can hide
  // a key that existing data depends on.
  if (data.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(cant_open("db key file read failed: " + data.error().message()));
  }
  if (path.has_parent_path() && !path.parent_path().empty()) {
    auto made = platform::create_private_dirs(path.parent_path());
    if (!made) return std::unexpected(cant_open("failed to create db key file's directory: " + made.error()));
  }
  const std::string key = new_key();
  // The result has two levels: an error, or a flag that is false when the file already existed.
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
  // The key to use is the one create returns, not the one passed in, so it gets the same check as
  // a key read from the store.
  auto created = store->create(kDbKeyEntry, new_key());
  if (!created) return std::unexpected(cant_open("failed to store new db encryption key: " + created.error()));
  if (!is_valid_key(*created)) {
    return std::unexpected(cant_open("keyring read failed: stored database key is not 64 hex digits"));
  }
  return *created;
}

}  // namespace

GatedConnection::GatedConnection(Connection conn) : Connection(std::move(conn)), holds_gate_(true) {
  enter_shared();
}

// The reader count moves along with the connection; clearing the source's flag keeps its
// destructor from leaving the gate a second time.
GatedConnection::GatedConnection(GatedConnection&& other) noexcept
    : Connection(std::move(other)), holds_gate_(std::exchange(other.holds_gate_, false)) {}

GatedConnection::~GatedConnection() {
  // Closed by hand because the base destructor runs only after this body, when an exclusive holder
  // could already be in while the file is still open.
  close();
  if (holds_gate_) leave_shared();
}

// Each of the two waits gets the full timeout, so the call can take up to twice as long. On a
// timeout it returns without setting acquired_.
ExclusiveDatabaseGate::ExclusiveDatabaseGate(std::chrono::milliseconds timeout) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  if (!g.changed.wait_for(lock, timeout, [&] { return !g.exclusive; })) return;
  // Set before the readers are gone, or a steady stream of new ones could keep the count above
  // zero.
  g.exclusive = true;
  if (!g.changed.wait_for(lock, timeout, [&] { return g.readers == 0; })) {
    // Giving up has to clear the flag and wake the readers it held back.
    g.exclusive = false;
    lock.unlock();
    g.changed.notify_all();
    return;
  }
  acquired_ = true;
}

ExclusiveDatabaseGate::~ExclusiveDatabaseGate() {
  if (!acquired_) return;
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.exclusive = false;
  }
  g.changed.notify_all();
}

SqlResult<std::string> get_or_create_db_key() {
  // Keeps two threads of this process from both finding no key and creating one.
  static std::mutex key_mutex;
  std::lock_guard lock(key_mutex);
  if (const char* file = std::getenv("VELMORANT_DB_KEY_FILE")) {
    // A value that is not UTF-8 falls through to the credential store, but once the file is used
    // its errors are returned without a fallback.
    if (util::is_valid_utf8(file)) return key_from_file(file);
  }
  return key_from_credential_store();
}

std::string raw_key_literal(std::string_view key_hex) { return "\"x'" + std::string(key_hex) + "'\""; }

SqlResult<void> exec_draining_rows(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // An unbound parameter would silently count as NULL, so SQL with placeholders is refused.
  if (const int params = stmt->parameter_count(); params != 0) {
    return std::unexpected(SqliteError{SQLITE_RANGE, "Wrong number of parameters: expected 0, got " +
                                                         std::to_string(params)});
  }
  return stmt->run();
}

SqlResult<GatedConnection> open_connection(const std::string& db_path) {
  auto raw = Connection::open_raw(db_path);
  if (!raw) return std::unexpected(raw.error());
  // Enters the gate; the early returns below leave it again through the destructor.
  GatedConnection conn(std::move(*raw));
  auto key = get_or_create_db_key();
  if (!key) return std::unexpected(key.error());
  // The key has to be set before anything reads the file, which the journal mode switch below
  // already does.
  if (auto rc = exec_draining_rows(conn, "PRAGMA key = " + raw_key_literal(*key)); !rc) {
    return std::unexpected(rc.error());
  }
  if (auto rc = exec_draining_rows(conn, "PRAGMA busy_timeout = 5000"); !rc) return std::unexpected(rc.error());
  // Write-ahead logging: readers never wait for the writer and a commit costs
  // no sync of the main file, which matters with one connection per operation
  // and a commit per stored chunk. Switching reads the file, so with a wrong
  // key it fails here; that failure is left to the first real read to report.
  (void)exec_draining_rows(conn, "PRAGMA journal_mode = WAL");
  (void)exec_draining_rows(conn, "PRAGMA synchronous = NORMAL");
  return conn;
}

}  // namespace db
