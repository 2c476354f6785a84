#pragma once
// How the schema is applied. Each store area owns its tables and gives one
// part: the statements that create them (with their indexes, triggers and the
// rows every database has) and the upgrades of what older versions left. The
// parts are put in order above the stores (db/schema.cpp) and run here at every
// start. There is no schema version number: every step is idempotent.
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db {

struct SchemaPart {
  std::string_view area;
  // Creates what is missing; finds nothing to do on an up-to-date database.
  DbResult<void> (*create)(Connection&) = nullptr;
  // Brings an older database up to date. Runs once every part has created its
  // tables, so an upgrade may read and rewrite other areas' rows.
  DbResult<void> (*upgrade)(Connection&) = nullptr;
};

// Encrypts an old plain file, then runs every part's create and then every
// part's upgrade, in the order given, on one connection of its own.
DbResult<void> apply_schema_parts(const std::string& db_path, std::span<const SchemaPart* const> parts);

// Runs one or more statements; a failure is Schema, naming `context` (or the
// engine's text alone when the context is empty).
DbResult<void> exec_schema(Connection& conn, std::string_view context, std::string_view sql);

// Runs one statement with bound parameters and answers the rows it changed; a
// failure is Schema, as for exec_schema.
template <typename... Args>
DbResult<int> run_schema(Connection& conn, std::string_view context, std::string_view sql, const Args&... args) {
  auto fail = [&](const SqliteError& e) {
    return context.empty() ? DbError::schema(e.message) : DbError::schema(context, e);
  };
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  if (auto rc = stmt->bind_all(args...); !rc) return std::unexpected(fail(rc.error()));
  if (auto rc = stmt->run(); !rc) return std::unexpected(fail(rc.error()));
  return conn.changes();
}

// Column additions and drops of old tables: on a database that has them
// already they fail, and that is the expected answer.
void run_ignoring_failures(Connection& conn, std::initializer_list<std::string_view> statements);

}  // namespace db
