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

// init_schema plus the graph backfill; the error is the text shown to the user.
std::expected<void, std::string> init_database(const std::string& db_path);

}  // namespace db
