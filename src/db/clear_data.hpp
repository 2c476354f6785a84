#pragma once
// Clearing the indexed memory, across the stores that hold it.
#include <string>

#include "db/core/error.hpp"

namespace db {

// Wipes chunks, graph, timeline, provenance, facts and postings (leaving
// tombstones for the last two so paired devices delete them too) and the file
// cache; keeps tasks, agents, settings, watch roots and paired devices.
DbResult<void> clear_all_data(const std::string& db_path);

}  // namespace db
