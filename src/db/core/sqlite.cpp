#include "db/core/sqlite.hpp"

#include <sqlite3.h>

#include <unordered_map>

#include "util/mutex.hpp"

namespace db {

// The prepared statements of one handle, by SQL text. Its own lock, as a
// statement may be given back after its connection went back to the pool.
class StatementCache {
 public:
  // Bounded: SQL built per call (lists of terms or ids) would otherwise grow it.
  static constexpr std::size_t kMaxStatements = 96;

  // A kept statement for `sql` not in use now, marked in use; else null.
  sqlite3_stmt* take(const std::string& sql) {
    util::MutexLock lock(mutex_);
    auto it = entries_.find(sql);
    if (it == entries_.end() || it->second.in_use) return nullptr;
    it->second.in_use = true;
    it->second.last_used = ++clock_;
    return it->second.stmt;
  }

  // Keeps a statement just prepared, in use; false when it cannot be kept.
  bool keep(const std::string& sql, sqlite3_stmt* stmt) {
    std::vector<sqlite3_stmt*> evicted;
    {
      util::MutexLock lock(mutex_);
      if (closed_ || entries_.contains(sql)) return false;
      if (entries_.size() >= kMaxStatements) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (!it->second.in_use && (oldest == entries_.end() || it->second.last_used < oldest->second.last_used))
            oldest = it;
        }
        if (oldest == entries_.end()) return false;
        evicted.push_back(oldest->second.stmt);
        by_statement_.erase(oldest->second.stmt);
        entries_.erase(oldest);
      }
      auto kept = entries_.emplace(sql, Entry{stmt, true, ++clock_}).first;
      by_statement_.emplace(stmt, &kept->second);
    }
    for (auto* e : evicted) sqlite3_finalize(e);
    return true;
  }

  // Takes a statement back for the next use, or finalizes it once the handle closed.
  void give_back(sqlite3_stmt* stmt) {
    util::MutexLock lock(mutex_);
    if (!closed_) {
      if (auto it = by_statement_.find(stmt); it != by_statement_.end()) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        it->second->in_use = false;
        return;
      }
    }
    sqlite3_finalize(stmt);
  }

  void close() {
    util::MutexLock lock(mutex_);
    closed_ = true;
    for (auto& [sql, entry] : entries_) {
      if (!entry.in_use) sqlite3_finalize(entry.stmt);
    }
    entries_.clear();
    by_statement_.clear();
  }

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    std::uint64_t last_used = 0;
  };
  util::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  // Each kept statement's entry (a node of entries_, which never moves): a
  // statement comes back once per use, and a search gives back dozens.
  std::unordered_map<sqlite3_stmt*, Entry*> by_statement_ GUARDED_BY(mutex_);
  std::uint64_t clock_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

void close_statement_cache(const std::shared_ptr<StatementCache>& statements) {
  if (statements) statements->close();
}

namespace {
SqliteError make_error(sqlite3* db, int rc) {
  SqliteError error;
  error.code = rc;
  error.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return error;
}

// The engine can fail a statement that it compiles while another connection
// changes the schema: when the schema moves once more while it connects a
// full-text table (which reads that table's own rows), it drops its copy of
// the schema yet still takes it as read, and the statement fails as if its
// table were missing. That same failure reads the schema anew, so compiling
// again succeeds. Nothing of such a statement has run.
constexpr int kSchemaRaceRetries = 4;

bool may_be_schema_race(sqlite3* db, int rc) {
  return rc == SQLITE_ERROR && std::string_view(sqlite3_errmsg(db)).starts_with("no such ");
}

int compile(sqlite3* db, std::string_view sql, unsigned flags, sqlite3_stmt** stmt, const char** tail = nullptr) {
  for (int tries = 0;; ++tries) {
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, stmt, tail);
    if (rc == SQLITE_OK || tries == kSchemaRaceRetries || !may_be_schema_race(db, rc)) return rc;
  }
}
}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  close_statement_cache(statements_);
  statements_.reset();
  if (handle_ != nullptr) {
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

void Connection::cache_statements() {
  if (!statements_) statements_ = std::make_shared<StatementCache>();
}

SqlResult<Connection> Connection::open_raw(const std::string& path) {
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error = make_error(handle, rc);
    if (handle != nullptr) sqlite3_close_v2(handle);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(handle, 0);
  return Connection(handle);
}

// Statement by statement, so each is compiled and stepped as prepare() and
// step() do, schema races included.
SqlResult<void> Connection::exec(std::string_view sql) {
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (const int rc = compile(handle_, sql, 0, &stmt, &tail); rc != SQLITE_OK) {
      return std::unexpected(make_error(handle_, rc));
    }
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (stmt == nullptr) continue;  // only blanks or a comment
    VTRY_VOID(Statement(stmt, handle_).run());
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (statements_) {
    std::string text(sql);
    if (sqlite3_stmt* kept = statements_->take(text)) return Statement(kept, handle_, statements_);
    const int rc = compile(handle_, sql, SQLITE_PREPARE_PERSISTENT, &stmt);
    if (rc != SQLITE_OK) return std::unexpected(make_error(handle_, rc));
    if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
    // A second use of the same text while the first runs gets one of its own.
    if (statements_->keep(text, stmt)) return Statement(stmt, handle_, statements_);
    return Statement(stmt, handle_);
  }
  const int rc = compile(handle_, sql, 0, &stmt);
  if (rc != SQLITE_OK) return std::unexpected(make_error(handle_, rc));
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return Statement(stmt, handle_);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }
int Connection::changes() const { return sqlite3_changes(handle_); }
std::string Connection::error_message() const { return sqlite3_errmsg(handle_); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finish();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

Statement::~Statement() { finish(); }

void Statement::finish() {
  if (stmt_ == nullptr) return;
  if (home_) {
    home_->give_back(stmt_);
    home_.reset();
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

SqlResult<void> Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(make_error(db_, rc));
}

SqlResult<void> Statement::bind(int index, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlResult<void> Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}
SqlResult<void> Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }
SqlResult<void> Statement::bind(int index, Null) { return check(sqlite3_bind_null(stmt_, index)); }
SqlResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  return check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

SqlResult<bool> Statement::step() {
  // Only a first step can be taken again: a statement that gave rows has run.
  const bool first = sqlite3_stmt_busy(stmt_) == 0;
  for (int tries = 0;; ++tries) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Still marked expired: the schema changed and compiling the statement
    // again failed, before any of it ran (see compile()).
    if (!first || tries == kSchemaRaceRetries || sqlite3_expired(stmt_) == 0) {
      return std::unexpected(make_error(db_, rc));
    }
    sqlite3_reset(stmt_);
  }
}

SqlResult<void> Statement::reset() {
  sqlite3_reset(stmt_);
  return check(sqlite3_clear_bindings(stmt_));
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto row = VTRY(step());
    if (!row) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::string Statement::column_text(int col) const {
  const auto* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::string_view Statement::column_view(int col) const {
  const auto* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}
std::optional<std::string> Statement::column_optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}
std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::vector<std::uint8_t> Statement::column_blob(int col) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || n <= 0) return {};
  return std::vector<std::uint8_t>(data, data + n);
}
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

std::string sql_quote_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

SqlResult<Transaction> Transaction::begin(Connection& conn, Kind kind) {
  if (sqlite3_get_autocommit(conn.handle()) == 0) {
    static thread_local std::uint64_t savepoints = 0;
    std::string name = "nested_" + std::to_string(++savepoints);
    VTRY_VOID(conn.exec("SAVEPOINT " + name));
    return Transaction(&conn, std::move(name));
  }
  VTRY_VOID(conn.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(&conn, "");
}

Transaction::~Transaction() {
  if (conn_ == nullptr) return;
  (void)conn_->exec(savepoint_.empty() ? std::string("ROLLBACK")
                                       : "ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_);
}

SqlResult<void> Transaction::commit() {
  auto rc = conn_->exec(savepoint_.empty() ? std::string("COMMIT") : "RELEASE " + savepoint_);
  if (rc) conn_ = nullptr;
  return rc;
}

}  // namespace db
