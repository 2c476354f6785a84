#pragma once
// Graph links that follow from other stored data: the ATTENDED link from the
// profile to every indexed file, and the task and outcome entities.
#include <cstdint>
#include <string>

#include "db/error.hpp"

namespace db {

// Makes sure the profile entity, the file's Data_Source entity and the
// ATTENDED triple between them exist.
DbResult<void> ensure_attended_link(const std::string& db_path, const std::string& file_path);

// ensure_attended_link for every file that has chunks; returns how many files
// have their link in place afterwards.
DbResult<std::int64_t> backfill_attended_links(const std::string& db_path);

// Writes a Task entity per task, an Outcome entity per outcome and an
// OUTCOME_OF triple from each outcome to its task (after the graph was wiped).
DbResult<void> relink_tasks_and_outcomes(const std::string& db_path);

}  // namespace db
