#pragma once
// The task store: task records, their status, claims and version counter,
// listing, search, context, deletion and outcomes. A new task lands with its
// entity and its links in one commit, and a template's recurring instances
// are written in transactions; the other changes of several statements run
// one statement at a time, so a failure leaves the statements before it done.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db::tasks {

// The desktop user's actor id in status events.
inline constexpr std::string_view kHumanActor = "human";

// The one column list that reads a whole task.
inline constexpr std::string_view TASK_COLUMNS =
    "id, title, description, status, due_date, priority, category, related_entities, expected_outcomes, "
    "linked_outcome_ids, created_at, updated_at, start_at, end_at, COALESCE(all_day, 0), location, recurrence_rule, "
    "recurrence_parent_id, reminder_offset_minutes, COALESCE(origin, 'local'), COALESCE(version, 0), claimed_by, "
    "claimed_at";

// The columns of a list row (a task without its lists, version and claim).
inline constexpr std::string_view TASK_LIST_COLUMNS =
    "id, title, description, status, due_date, priority, category, created_at, updated_at, start_at, end_at, "
    "COALESCE(all_day, 0), location, recurrence_rule, recurrence_parent_id, reminder_offset_minutes, "
    "COALESCE(origin, 'local')";

// The ten fields a user or agent edits. Absent optional texts are stored as NULL.
struct TaskFields {
  std::string title{};
  std::optional<std::string> description{};
  std::optional<std::string> due_date{};
  std::optional<std::string> priority{};
  std::optional<std::string> category{};
  std::optional<std::string> start_at{};
  std::optional<std::string> end_at{};
  bool all_day = false;
  std::optional<std::string> location{};
  std::optional<std::string> recurrence_rule{};
};

// True when the title, trimmed of Unicode white space, is empty or is
// "(untitled)" in any ASCII case.
bool is_untitled_task_title(std::string_view title);

// A new "Active" task with a random id, its graph entity and RELATED_TO links;
// a task with a rule is expanded at once (failures of the expansion ignored).
DbResult<util::Json> create_task(const std::string& db_path, const TaskFields& fields,
                                 const std::optional<std::vector<std::string>>& related_entities,
                                 const std::optional<std::vector<std::string>>& expected_outcomes);
// Replaces the ten editable fields; status, version and claim stay.
DbResult<util::Json> update_task(const std::string& db_path, std::string_view task_id, const TaskFields& fields);
// The TaskObject of one task; "Query returned no rows" for an unknown id.
DbResult<util::Json> get_task(const std::string& db_path, std::string_view task_id);
SqlResult<util::Json> task_row_to_json(const Statement& row);
SqlResult<util::Json> task_list_row_to_json(const Statement& row);

// Conditional single-statement changes: a refusal is a result with a reason
// ("already_claimed", "version_conflict", "not_claimed_by_you"), not an error.
DbResult<util::Json> claim_task(const std::string& db_path, std::string_view task_id, std::string_view agent_id,
                                std::optional<std::int64_t> expected_version);
DbResult<util::Json> release_task(const std::string& db_path, std::string_view task_id, std::string_view agent_id);
// Without an expected version the answer is the bare task.
DbResult<util::Json> update_task_status(const std::string& db_path, std::string_view task_id, std::string_view status,
                                        std::string_view actor, std::optional<std::int64_t> expected_version);

// One page {tasks, total, limit, offset}: by due date (none first), then
// newest first, then id.
DbResult<util::Json> get_tasks(const std::string& db_path, const std::optional<std::string>& status,
                               std::uint64_t limit, std::uint64_t offset);
// Title or description containing the text (LIKE wildcards keep their meaning).
DbResult<util::Json> search_tasks(const std::string& db_path, std::string_view query, std::uint64_t limit,
                                  std::uint64_t offset);

// {task, outcomes, progress_percentage, next_actions, timeline}.
DbResult<util::Json> get_task_context(const std::string& db_path, std::string_view task_id);

// Removes the task, its future recurrence instances, outcomes and graph rows
// and leaves a tombstone; a dry run only reports what would go.
DbResult<util::Json> delete_task(const std::string& db_path, std::string_view task_id, bool dry_run);

// Records an outcome against a task: {status, outcome_id, task_id, linked}.
DbResult<util::Json> record_outcome(const std::string& db_path, std::string_view task_id,
                                    std::string_view outcome_type, std::string_view title,
                                    const std::optional<std::string>& description, std::string_view date,
                                    const std::optional<std::vector<std::string>>& related_entities,
                                    const std::optional<util::Json>& evidence);
// Every outcome as an OutcomeObject.
DbResult<std::vector<util::Json>> list_all_outcomes(const std::string& db_path);
// A peer's outcome; false when it has no text id or the id exists.
DbResult<bool> insert_synced_outcome(const std::string& db_path, const util::Json& outcome);

// The store side of task sync. Versions are never compared here: task sync
// decides, these carry it out. Peer times are stored exactly as received.
// Every task (TaskObject), in table order.
DbResult<std::vector<util::Json>> list_all_tasks(const std::string& db_path);
// Every tombstone as {"task_id", "title", "deleted_at"}, in table order.
DbResult<std::vector<util::Json>> list_task_tombstones(const std::string& db_path);
// Records a tombstone; an existing one moves only to a strictly later time.
DbResult<void> upsert_task_tombstone(const std::string& db_path, std::string_view task_id, std::string_view title,
                                     std::string_view deleted_at);
// The fields a peer's task writes over the local row, read as the write reads
// them: only texts count as texts, missing values take the store's defaults.
// Two versions that would be stored alike have equal contents.
util::Json synced_task_content(const util::Json& task);
// Writes a peer's task over the local row (the local created_at stays),
// refreshes its graph entity and clears its tombstone.
DbResult<void> apply_synced_task(const std::string& db_path, const util::Json& task);
// Removes a task a peer deleted: its triples, entity, outcomes and row. No
// tombstone, no mirror file.
DbResult<void> delete_task_and_entity(const std::string& db_path, std::string_view task_id);
// Removes tombstones older than 30 days; answers how many.
DbResult<std::uint64_t> purge_task_tombstones(const std::string& db_path);

}  // namespace db::tasks
