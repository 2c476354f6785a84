#pragma once
// Graph links that follow from other stored data: the ATTENDED link from the
// profile to every indexed file, the task and outcome entities with their
// OUTCOME_OF links, and the entities of task mirror files.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"

namespace db {

// Makes sure the profile entity, the file's Data_Source entity
// ("file:" + normalised path) and the ATTENDED triple between them exist.
DbResult<void> ensure_attended_link(const std::string& db_path, const std::string& file_path);

// ensure_attended_link for every file that has chunks; returns how many files
// have their link in place afterwards.
DbResult<std::int64_t> backfill_attended_links(const std::string& db_path);

// Writes a Task entity per task, an Outcome entity per outcome and an
// OUTCOME_OF triple from each outcome to its task (after the graph was wiped).
DbResult<void> relink_tasks_and_outcomes(const std::string& db_path);

// Deletes the entity of a task or outcome mirror file ("tasks/..." of kind
// "Task", "outcomes/..." of kind "Outcome") with its triples, but only when
// its type is the kind and its metadata names one of `accepted_ids` under
// `id_key`; false when nothing was deleted.
DbResult<bool> delete_task_mirror_entity(const std::string& db_path, std::string_view entity_id,
                                         std::string_view kind, std::string_view id_key,
                                         const std::vector<std::string>& accepted_ids);

}  // namespace db
