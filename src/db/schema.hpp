#pragma once
// The database's schema: every store area's part, run in one order at every
// start (see db/core/schema_parts.hpp).
#include <expected>
#include <string>

#include "db/core/error.hpp"

namespace db {

// Encrypts an old plain file, then creates and upgrades all tables on one
// connection of its own.
DbResult<void> init_schema(const std::string& db_path);

// Opens the database for the program's work: removes what a killed restore
// left beside it, runs init_schema, then the graph backfill. The error is the
// full one, for the program's own console.
DbResult<void> open_database(const std::string& db_path);

// open_database; the error is the redacted text shown to the user.
std::expected<void, std::string> init_database(const std::string& db_path);

// The text init_database gives for `error`, with its paths kept: for the
// program's own console, which is the user's.
std::string init_failure_text(const DbError& error);

// True once the database at `db_path` was opened by open_database in this
// process. What works without a database asks this before it touches one:
// any connection would create the file.
bool database_initialized(const std::string& db_path);

}  // namespace db
