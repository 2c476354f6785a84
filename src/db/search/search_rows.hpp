#pragma once
// Reading a chunk row of a search stage (chunk_id, content, source_file,
// created_at) into a hit; a value of the wrong type fails the stage.
#include <string>
#include <string_view>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db {

// Columns first..first+3 of the statement's current row.
DbResult<util::Json> hit_from_row(const Statement& stmt, std::string search_type, int first = 0);

// That those columns are of their types: text, text, text or null, text.
DbResult<void> check_hit_columns(const Statement& stmt, int first = 0);

// "Invalid column type <Type> at index: <i>, name: <name>".
std::string column_type_error(const Statement& stmt, int col);

}  // namespace db
