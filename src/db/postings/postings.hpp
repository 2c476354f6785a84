#pragma once
// The job postings store's tables.
#include <string>
#include <string_view>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db::postings {

DbResult<void> ensure_tables(Connection& conn);
// Deletes every posting and its document links.
DbResult<void> delete_all(Connection& conn);

// Drops the links of every posting to the file (path normalised) and marks
// those postings updated now. Best effort: any failure ends it silently.
void forget_file(const std::string& db_path, std::string_view file_path);

}  // namespace db::postings
