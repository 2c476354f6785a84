#pragma once
// Opening the encrypted database. An operation takes a connection, keyed with
// the raw 256-bit key, and gives it back when done; while a BatchCommittedOnExit lives,
// the thread's operations on its file share the batch's connection. A connection
// given back in a clean state (no open transaction, nothing attached, foreign
// keys on) waits idle for the next operation on the same file with the same
// key, so the schema is not parsed again; an idle connection is dropped when
// the file at its path is no longer the file it opened.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <expected>
#include <string>
#include <string_view>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db {

// A connection that also holds the process's database gate in shared mode, so
// a restore can wait until no connection is open before swapping the file.
class GatedConnection : public Connection {
 public:
  // Where an idle connection may go back to: its file and its key.
  struct Origin {
    std::string path;
    std::string key;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };

  GatedConnection() = default;
  GatedConnection(GatedConnection&& other) noexcept;
  GatedConnection& operator=(GatedConnection&&) = delete;
  ~GatedConnection();

 private:
  friend SqlResult<GatedConnection> open_connection(const std::string& db_path);
  friend class BatchCommittedOnExit;
  // Takes over the caller's shared hold of the gate.
  GatedConnection(Connection conn, std::optional<Origin> origin);
  // The handle of `owner` (a BatchCommittedOnExit's), lent: neither closed nor given
  // back, and the gate is the owner's.
  static GatedConnection lent(const GatedConnection& owner);

  bool holds_gate_ = false;
  bool lent_ = false;
  std::optional<Origin> origin_;
};

// Opens `db_path` read-write (created when missing), applies the raw key and a
// 5,000 ms busy timeout. Key failures come back as SQLITE_CANTOPEN errors.
SqlResult<GatedConnection> open_connection(const std::string& db_path);

// Joins the writes this thread makes to `db_path` while it lives into one
// transaction: each connection this thread opens to that path meanwhile is
// the batch's own, begun with BEGIN IMMEDIATE when the first is opened (ruling
// 34). Readers see the writes land in one commit instead of one each: after
// every commit each other connection reads and decrypts again the pages it
// had kept, which searches beside ingestion paid for every stored row.
//
// As its name says, leaving its scope commits what it holds, also after one
// of the steps inside it failed: a step that meets an error does not undo the
// steps before it. Steps that must land all or not at all run in a
// Transaction begun on the batch's connection, which is a savepoint of the
// batch: it rolls back alone.
//
// The batch holds the write lock from its first write to its commit, so
// nothing slow may run inside it; work that waits on something slow (an
// embedder) runs Apart, which commits first (never inside a Transaction: that
// would commit the savepoint's steps too). A batch made inside another on
// the same thread joins it. Connections to other paths, and other threads,
// are not part of it.
class BatchCommittedOnExit {
 public:
  explicit BatchCommittedOnExit(std::string db_path);
  // Commits what is left; a failure is written to the console.
  ~BatchCommittedOnExit();
  BatchCommittedOnExit(const BatchCommittedOnExit&) = delete;
  BatchCommittedOnExit& operator=(const BatchCommittedOnExit&) = delete;

  // Commits what this thread's batch (this one, or the one it joined) holds
  // so far (nothing: success); the writes after it begin another
  // transaction. A transaction that an earlier failure rolled back is an
  // error here.
  SqlResult<void> commit();

  // Takes the write lock now (the batch's transaction begins), so that what
  // the caller reads next no other writer can change before the commit.
  SqlResult<void> begin();

  // Whether this thread's batch holds the write lock now.
  static bool holds_write_lock();

  struct State;

  // While it lives, this thread's connections are its own again, and what the
  // batch holds is committed first.
  class Apart {
   public:
    Apart();
    ~Apart();
    Apart(const Apart&) = delete;
    Apart& operator=(const Apart&) = delete;

   private:
    State* state_;
  };

 private:
  friend SqlResult<GatedConnection> open_connection(const std::string& db_path);
  // A connection of the batch's, opening its transaction the first time.
  static SqlResult<GatedConnection> lend(State& state);

  std::unique_ptr<State> state_;  // null: joined an outer batch
};

// How long a statement waits for another writer before it fails with
// SQLITE_BUSY: every connection waits kBusyWait. The wait looks again every
// millisecond: the engine's own wait sleeps longer and longer (up to a tenth
// of a second between looks), so beside a writer that commits again and
// again, as ingestion does, it could miss every moment the lock was free.
inline constexpr std::chrono::milliseconds kBusyWait{5000};
void set_busy_wait(Connection& conn, std::chrono::milliseconds limit);
// Another wait for the connection's statements in its scope, kBusyWait again after.
class BusyWaitFor {
 public:
  BusyWaitFor(Connection& conn, std::chrono::milliseconds limit) : conn_(conn) { set_busy_wait(conn_, limit); }
  ~BusyWaitFor() { set_busy_wait(conn_, kBusyWait); }
  BusyWaitFor(const BusyWaitFor&) = delete;
  BusyWaitFor& operator=(const BusyWaitFor&) = delete;

 private:
  Connection& conn_;
};

// Called after every commit on a connection open_connection made, on the
// committing thread once the commit is in place, with the path of the
// database file; it must return at once. The in-memory search structures set
// it, to bring themselves up to date after each commit instead of at the next
// search. One listener per process.
using CommitListener = void (*)(const char* db_file);
void set_commit_listener(CommitListener listener);

// open_connection for a database operation: a failure is the Connection case.
inline DbResult<GatedConnection> open_store(const std::string& db_path) {
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(DbError::connection(conn.error()));
  return std::move(*conn);
}

// The database key, 64 hex digits: from the file named by VELMORANT_DB_KEY_FILE
// when set, else from the credential store; made on first use. Serialised in
// the process so two first opens never make two keys.
SqlResult<std::string> get_or_create_db_key();

// Runs one statement that may yield rows (key pragma, ATTACH, sqlcipher_export)
// and discards them. A statement with parameters is refused.
SqlResult<void> exec_draining_rows(Connection& conn, std::string_view sql);

// "x'<64 hex>'" between double quotes: the raw-key literal of the key pragma.
std::string raw_key_literal(std::string_view key_hex);

// Closes every idle connection (at shutdown, so the write-ahead log is folded
// into the file by the last close).
void close_idle_connections();

// Takes the database gate exclusively (idle connections are closed first): waits until no gated connection is open
// and holds new ones off until released. False when `timeout` passed first.
class ExclusiveDatabaseGate {
 public:
  explicit ExclusiveDatabaseGate(std::chrono::milliseconds timeout);
  ~ExclusiveDatabaseGate();
  ExclusiveDatabaseGate(const ExclusiveDatabaseGate&) = delete;
  ExclusiveDatabaseGate& operator=(const ExclusiveDatabaseGate&) = delete;
  bool acquired() const { return acquired_; }

 private:
  bool acquired_ = false;
};

// For tests: not for other modules.
// Drops the key that connections apply, so the next open reads the stored
// key again.
void forget_db_key();

}  // namespace db
