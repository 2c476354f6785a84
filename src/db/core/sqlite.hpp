#pragma once
// A thin RAII layer over the SQLCipher engine: connections and prepared
// statements with bound parameters. Values never become SQL text.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// An engine error: its result code and its text.
struct SqliteError {
  int code = 0;
  std::string message;
};

template <typename T>
using SqlResult = util::Expected<T, SqliteError>;

class Statement;
class StatementCache;

// One open database handle, owned by one operation; closed on destruction.
// Not for use by two threads at once.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle, std::shared_ptr<StatementCache> statements = nullptr)
      : handle_(handle), statements_(std::move(statements)) {}
  Connection(Connection&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), statements_(std::move(other.statements_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens with read-write, create, URI and no-mutex flags; no key applied.
  static SqlResult<Connection> open_raw(const std::string& path);

  sqlite3* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void close();
  // Gives up ownership of the handle without closing it; its statement cache
  // (if any) goes with it through take_statement_cache().
  sqlite3* release() { return std::exchange(handle_, nullptr); }
  std::shared_ptr<StatementCache> take_statement_cache() { return std::move(statements_); }
  // The statement cache, still kept (a handle lent to another user shares it).
  const std::shared_ptr<StatementCache>& statement_cache() const { return statements_; }

  // From now on prepare() keeps each statement for reuse on this handle,
  // keyed by its SQL text: a statement given back is reset and its bindings
  // cleared, so the next prepare of the same text skips parsing and planning.
  // For connections that serve many operations (the pool).
  void cache_statements();

  // Runs one or more statements without parameters (a batch).
  SqlResult<void> exec(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  // The engine's current error text on this connection.
  std::string error_message() const;

 private:
  sqlite3* handle_ = nullptr;
  std::shared_ptr<StatementCache> statements_;
};

// Finalizes the cached statements of a handle about to be closed (those
// still in use are finalized when given back).
void close_statement_cache(const std::shared_ptr<StatementCache>& statements);

// Engine storage classes, as Statement::column_type reports them.
inline constexpr int kSqlInteger = 1;
inline constexpr int kSqlFloat = 2;
inline constexpr int kSqlText = 3;
inline constexpr int kSqlNull = 5;

// A cell value for binding parameters.
struct Null {};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> home = nullptr)
      : stmt_(stmt), db_(db), home_(std::move(home)) {}
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)),
        home_(std::move(other.home_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in the engine.
  SqlResult<void> bind(int index, std::string_view text);
  SqlResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqlResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind(int index, Null);
  SqlResult<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  template <typename T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, *value);
  }
  // Binds each argument in turn from parameter 1.
  template <typename... Args>
  SqlResult<void> bind_all(const Args&... args) {
    int index = 0;
    SqlResult<void> result;
    ((result ? (result = bind(++index, args), 0) : 0), ...);
    return result;
  }
  int parameter_count() const;

  // true: a row is ready; false: done.
  SqlResult<bool> step();
  SqlResult<void> reset();
  // Steps to the end, discarding rows.
  SqlResult<void> run();

  int column_count() const;
  bool is_null(int col) const;
  std::string column_text(int col) const;  // "" for NULL
  // The text without a copy; valid until the next step, reset or column read
  // of another type on this statement.
  std::string_view column_view(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  int column_type(int col) const;  // SQLITE_INTEGER, ...
  std::string column_name(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  SqlResult<void> check(int rc);
  void finish();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> home_;  // the cache it goes back to, if any
};

// Escapes a text for use between apostrophes in SQL (every ' doubled). Only for
// the ATTACH paths and passphrases, which the engine takes as literals.
std::string sql_quote_literal(std::string_view text);

// A scoped transaction: BEGIN on creation, ROLLBACK on destruction unless
// commit() succeeded.
// Begun on a connection that is inside a transaction already (a BatchCommittedOnExit's),
// it is a savepoint of that one: commit releases it, the destructor rolls back
// to it, and the writes land when the outer transaction commits.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static SqlResult<Transaction> begin(Connection& conn, Kind kind = Kind::Deferred);
  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), savepoint_(std::move(other.savepoint_)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  SqlResult<void> commit();

 private:
  Transaction(Connection* conn, std::string savepoint) : conn_(conn), savepoint_(std::move(savepoint)) {}
  Connection* conn_ = nullptr;
  std::string savepoint_;  // empty: a transaction of its own
};

}  // namespace db
