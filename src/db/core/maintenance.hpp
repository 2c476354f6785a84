#pragma once
// Clearing the file cache and listing the schema.
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// {"name", "sql"} for every table, by name.
DbResult<std::vector<util::Json>> dump_schema(const std::string& db_path);

// For tests: not for other modules.
DbResult<void> clear_file_cache(const std::string& db_path);

}  // namespace db
