#pragma once
// Clearing the indexed memory and listing the schema.
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// Wipes chunks, graph, timeline, provenance, facts and postings (leaving
// tombstones for the last two so paired devices delete them too) and the file
// cache; keeps tasks, agents, settings, watch roots and paired devices.
DbResult<void> clear_all_data(const std::string& db_path);
DbResult<void> clear_file_cache(const std::string& db_path);

// {"name", "sql"} for every table, by name.
DbResult<std::vector<util::Json>> dump_schema(const std::string& db_path);

}  // namespace db
