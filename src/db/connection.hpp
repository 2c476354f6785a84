#pragma once
// Opening the encrypted database. Every operation opens its own connection,
// keyed with the raw 256-bit key, and closes it when done; nothing is pooled.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

inline constexpr std::string_view kDbKeyEntry = "db-encryption-key";

// A connection that also holds the process's database gate in shared mode, so
// a restore can wait until no connection is open before swapping the file.
class GatedConnection : public Connection {
 public:
  GatedConnection() = default;
  explicit GatedConnection(Connection conn);
  GatedConnection(GatedConnection&& other) noexcept;
  GatedConnection& operator=(GatedConnection&&) = delete;
  ~GatedConnection();

 private:
  bool holds_gate_ = false;
};

// Opens `db_path` read-write (created when missing), applies the raw key and a
// 5,000 ms busy timeout. Key failures come back as SQLITE_CANTOPEN errors.
SqlResult<GatedConnection> open_connection(const std::string& db_path);

// The database key, 64 hex digits: from the file named by VELMORANT_DB_KEY_FILE
// when set, else from the credential store; made on first use. Serialised in
// the process so two first opens never make two keys.
SqlResult<std::string> get_or_create_db_key();

// Runs one statement that may yield rows (key pragma, ATTACH, sqlcipher_export)
// and discards them. A statement with parameters is refused.
SqlResult<void> exec_draining_rows(Connection& conn, std::string_view sql);

// "x'<64 hex>'" between double quotes: the raw-key literal of the key pragma.
std::string raw_key_literal(std::string_view key_hex);

// Takes the database gate exclusively: waits until no gated connection is open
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

}  // namespace db
