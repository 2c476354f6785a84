#pragma once
// A thin RAII layer over the SQLCipher engine: connections and prepared
// statements with bound parameters. Values never become SQL text.
#include <cstdint>
#include <expected>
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

// One open database handle, owned by one operation; closed on destruction.
// Not for use by two threads at once.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens with read-write, create, URI and no-mutex flags; no key applied.
  static SqlResult<Connection> open_raw(const std::string& path);

  sqlite3* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void close();
  // Gives up ownership of the handle without closing it.
  sqlite3* release() { return std::exchange(handle_, nullptr); }

  // Runs one or more statements without parameters (a batch).
  SqlResult<void> exec(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  // The engine's current error text on this connection.
  std::string error_message() const;

 private:
  sqlite3* handle_ = nullptr;
};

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
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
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
  std::optional<std::string> column_optional_text(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  int column_type(int col) const;  // SQLITE_INTEGER, ...
  std::string column_name(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  SqlResult<void> check(int rc);
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Escapes a text for use between apostrophes in SQL (every ' doubled). Only for
// the ATTACH paths and passphrases, which the engine takes as literals.
std::string sql_quote_literal(std::string_view text);

// A scoped transaction: BEGIN on creation, ROLLBACK on destruction unless
// commit() succeeded.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static SqlResult<Transaction> begin(Connection& conn, Kind kind = Kind::Deferred);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  SqlResult<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

}  // namespace db
