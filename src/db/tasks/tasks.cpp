/*
 * Keeps task records in the tasks table and hands them out as JSON. Reads turn a row into an
 * object by column position, so the SELECT lists in the header and the reader here must agree.
 * Writing operations run inside all_or_nothing; their steps reopen the store by path, share the
 * batch's connection, see the writes made before them and end by reading the row back through
 * get_task. Claims, releases and status changes go through one conditional UPDATE, where the count
 * of changed rows tells success from refusal.
 */
#include "db/tasks/tasks.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/agents/agent_events.hpp"
#include "db/core/store_support.hpp"
#include "db/graph/entities.hpp"
#include "db/graph/relationships.hpp"
#include "db/tasks/recurrence.hpp"
#include "db/tasks/task_rows.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace db::tasks {

using util::Json;

namespace {

// The same five words stand in the CHECK on tasks.status in the schema. A word added only here
// would pass this list and then fail in the UPDATE.
constexpr std::string_view kStatuses[] = {"Active", "Completed", "Blocked", "Deferred", "Cancelled"};

constexpr std::string_view kUntitledMessage = "A task needs a real title (not blank, and not \"(untitled)\")";

// An absent list becomes NULL while an empty one becomes the text "[]", so the row keeps the two
// apart.
std::optional<std::string> json_list_text(const std::optional<std::vector<std::string>>& items) {
  if (!items) return std::nullopt;
  return util::dump_json(Json(*items));
}

}  // namespace

namespace {

// Runs the steps of one command all or nothing: they share the batch's
// connection and run in a Transaction, a savepoint of the batch, that is
// rolled back when a step answers an error, so no command both fails and
// leaves part of its writes behind (a task stored without its entity).
template <typename Steps>
auto all_or_nothing(const std::string& db_path, Steps&& steps) -> decltype(steps()) {
  // Declared before tx on purpose: locals are destroyed in reverse order, so on an early return
  // the savepoint is rolled back before the batch ends.
  BatchCommittedOnExit batch(db_path);
  auto conn = VTRY(open_store(db_path));
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  auto result = steps();
  // Only an error skips the commits. A refusal such as "version_conflict" is a value, so it goes
  // on and commits a transaction that changed nothing.
  if (!result) return result;
  VTRY_VOID(tx.commit());
  // The inner transaction has to be closed before the batch that holds it. If either commit fails,
  // its error replaces the steps' result, so the caller is not handed a task that was not stored.
  VTRY_VOID(batch.commit());
  return result;
}

}  // namespace

// The literal is 10 bytes long, so the size test spares lowercasing other titles. " (Untitled) "
// trims to 10 bytes and matches, while "(untitled) 2" has 12 and counts as a real title.
bool is_untitled_task_title(std::string_view title) {
  const std::string_view trimmed = util::trim(title);
  return trimmed.empty() || (trimmed.size() == 10 && util::ascii_lower(trimmed) == "(untitled)");
}

namespace {

// A task row holds a list row's columns with the three lists after category
// and the version and claim at the end.
SqlResult<Json> task_json(const Statement& row, bool whole) {
  Json task = Json::object();
  task["id"] = VTRY(required_text(row, 0));
  task["title"] = VTRY(required_text(row, 1));
  task["description"] = VTRY(optional_text(row, 2));
  task["status"] = VTRY(required_text(row, 3));
  task["due_date"] = VTRY(optional_text(row, 4));
  task["priority"] = VTRY(optional_text(row, 5));
  task["category"] = VTRY(optional_text(row, 6));
  // From here the two row shapes part: created_at is column 10 in a whole row, after the lists at
  // 7 to 9, but column 7 in a list row. The running counter serves both, so each read must advance
  // it exactly once and in SELECT order.
  int c = 7;
  if (whole) {
    task["related_entities"] = string_array_column(row, c++);
    task["expected_outcomes"] = string_array_column(row, c++);
    task["linked_outcome_ids"] = string_array_column(row, c++);
  }
  task["created_at"] = VTRY(required_text(row, c++));
  task["updated_at"] = VTRY(required_text(row, c++));
  task["start_at"] = VTRY(optional_text(row, c++));
  task["end_at"] = VTRY(optional_text(row, c++));
  // Both column lists wrap all_day in COALESCE, so this required read meets 0 instead of NULL.
  task["all_day"] = VTRY(required_int(row, c++)) != 0;
  task["location"] = VTRY(optional_text(row, c++));
  task["recurrence_rule"] = VTRY(optional_text(row, c++));
  task["recurrence_parent_id"] = VTRY(optional_text(row, c++));
  task["reminder_offset_minutes"] = VTRY(optional_int(row, c++));
  task["origin"] = VTRY(required_text(row, c++));
  // A list row ends with origin at column 16; these three exist only in a whole row, at 20 to 22.
  if (whole) {
    task["version"] = VTRY(required_int(row, c++));
    task["claimed_by"] = VTRY(optional_text(row, c++));
    task["claimed_at"] = VTRY(optional_text(row, c++));
  }
  return task;
}

}  // namespace

// The row must come from a SELECT of TASK_COLUMNS; with the list columns, everything from position
// 7 on would be read from the wrong place.
SqlResult<Json> task_row_to_json(const Statement& row) { return task_json(row, true); }

// The row must come from a SELECT of TASK_LIST_COLUMNS. The keys a list row lacks are left out of
// the object, not set to null.
SqlResult<Json> task_list_row_to_json(const Statement& row) { return task_json(row, false); }

DbResult<Json> get_task(const std::string& db_path, std::string_view task_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(fmt::format("SELECT {} FROM tasks WHERE id = ?", TASK_COLUMNS)));
  VTRY_VOID(stmt.bind(1, task_id));
  // The id is the primary key, so one step finds the only row or none. Inside a command the
  // no-rows error also rolls back that command's transaction.
  if (!VTRY(stmt.step())) return std::unexpected(DbError::no_rows());
  return task_row_to_json(stmt);
}

DbResult<Json> create_task(const std::string& db_path, const TaskFields& f,
                           const std::optional<std::vector<std::string>>& related_entities,
                           const std::optional<std::vector<std::string>>& expected_outcomes) {
  // Tested before the store is opened, so a refused title costs no transaction.
  if (is_untitled_task_title(f.title)) return std::unexpected(DbError::query(std::string(kUntitledMessage)));
  // The task, its entity and its links land in one commit, or none of them.
  return all_or_nothing(db_path, [&]() -> DbResult<Json> {
    auto conn = VTRY(open_store(db_path));
    // One id names both the task row and its graph entity, and the RELATED_TO links start from it.
    const std::string id = "task-" + util::uuid_v4();
    {
      // The surrounding braces end this statement's life before the entity and link writes use the
      // same connection.
      auto stmt = VTRY(conn.prepare(
          "INSERT INTO tasks (id, title, description, status, due_date, priority, category, related_entities, "
          "expected_outcomes, linked_outcome_ids, start_at, end_at, all_day, location, recurrence_rule, origin) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, ?, 'local')"));
      // Fourteen values for fourteen placeholders, in column order; linked_outcome_ids and origin
      // are literals in the SQL. A priority outside the schema's four words fails the CHECK and
      // ends the command.
      VTRY_VOID(stmt.bind_all(id, f.title, f.description, "Active", f.due_date, f.priority, f.category,
                              json_list_text(related_entities), json_list_text(expected_outcomes), f.start_at, f.end_at,
                              f.all_day ? 1 : 0, f.location, f.recurrence_rule));
      VTRY_VOID(stmt.run());
    }
    VTRY_VOID(upsert_entity(db_path, id, "Task", f.title, std::nullopt));
    if (related_entities) {
      // Links are best effort: one that fails is passed over and the task is still created, with
      // the full list kept in its related_entities column.
      for (const auto& related : *related_entities) (void)add_relationship(db_path, id, "RELATED_TO", related, 1.0);
    }
    // The expansion is given only the id, so the row and its rule must already be stored.
    if (f.recurrence_rule) (void)extend_recurrence_template(db_path, id);
    // Reading the row back picks up what the database filled in, such as created_at and version.
    return get_task(db_path, id);
  });
}

DbResult<Json> update_task(const std::string& db_path, std::string_view task_id, const TaskFields& f) {
  if (is_untitled_task_title(f.title)) return std::unexpected(DbError::query(std::string(kUntitledMessage)));
  return all_or_nothing(db_path, [&]() -> DbResult<Json> {
    auto conn = VTRY(open_store(db_path));
    auto stmt = VTRY(conn.prepare(
        "UPDATE tasks SET title = ?, description = ?, due_date = ?, priority = ?, category = ?, start_at = ?, "
        "end_at = ?, all_day = ?, location = ?, recurrence_rule = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?"));
    // Every editable column is overwritten, so an absent optional clears the stored value to NULL.
    // Callers must pass the complete set of fields, not just the changed ones.
    VTRY_VOID(stmt.bind_all(f.title, f.description, f.due_date, f.priority, f.category, f.start_at, f.end_at,
                            f.all_day ? 1 : 0, f.location, f.recurrence_rule, task_id));
    VTRY_VOID(stmt.run());
    // SQLite counts a matched row as changed even when its values stay the same, so zero means an
    // unknown id. The count belongs to the latest write and must be read before the entity is
    // refreshed.
    if (conn.changes() == 0) return std::unexpected(DbError::not_found(fmt::format("Task {} not found", task_id)));
    (void)upsert_entity(db_path, task_id, "Task", f.title, std::nullopt);
    if (f.recurrence_rule) (void)extend_recurrence_template(db_path, task_id);
    return get_task(db_path, task_id);
  });
}

namespace {

Json task_event_payload(std::string_view task_id) {
  Json payload = Json::object();
  payload["task_id"] = task_id;
  return payload;
}

// Runs one conditional UPDATE; answers whether it changed a row.
DbResult<bool> conditional_update(const std::string& db_path, std::string_view sql,
                                  const std::function<SqlResult<void>(Statement&)>& bind) {
  // Test and change are one statement, so no other writer can slip in between checking a claim or
  // version and setting it.
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(sql));
  VTRY_VOID(bind(stmt));
  VTRY_VOID(stmt.run());
  // Callers match on the primary key, so at most one row changes. False covers both an unmet
  // condition and an unknown id; the callers' get_task then turns the unknown id into an error.
  return conn.changes() > 0;
}

// The reason key is present only on a refusal; the current task is included either way, so a
// refused caller sees the state that stood in its way.
Json result(std::string_view flag, bool value, std::optional<std::string_view> reason, Json task) {
  Json out = Json::object();
  out[std::string(flag)] = value;
  if (reason) out["reason"] = *reason;
  out["task"] = std::move(task);
  return out;
}

}  // namespace

DbResult<Json> claim_task(const std::string& db_path, std::string_view task_id, std::string_view agent_id,
                          std::optional<std::int64_t> expected_version) {
  return all_or_nothing(db_path, [&]() -> DbResult<Json> {
    // The claim must be empty, so a second claim by the agent that already holds the task is
    // refused too.
    const bool changed = VTRY(conditional_update(
        db_path,
        expected_version ? "UPDATE tasks SET claimed_by = ?, claimed_at = CURRENT_TIMESTAMP, version = version + 1 "
                           "WHERE id = ? AND claimed_by IS NULL AND COALESCE(version, 0) = ?"
                         : "UPDATE tasks SET claimed_by = ?, claimed_at = CURRENT_TIMESTAMP, version = version + 1 "
                           "WHERE id = ? AND claimed_by IS NULL",
        [&](Statement& s) -> SqlResult<void> {
          // This choice must follow the one that picked the SQL: three placeholders with a
          // version, two without.
          if (expected_version) return s.bind_all(agent_id, task_id, *expected_version);
          return s.bind_all(agent_id, task_id);
        }));
    if (changed) {
      (void)append_agent_event(db_path, "task_claimed", std::string(agent_id), std::string(task_id),
                               task_event_payload(task_id));
      return result("claimed", true, std::nullopt, VTRY(get_task(db_path, task_id)));
    }
    Json task = VTRY(get_task(db_path, task_id));
    // A held task is reported as such even if the version is stale as well. With version 3
    // expected, 4 stored and no holder, the answer is "version_conflict".
    const bool held = task["claimed_by"].is_string();
    return result("claimed", false, held ? "already_claimed" : "version_conflict", std::move(task));
  });
}

DbResult<Json> release_task(const std::string& db_path, std::string_view task_id, std::string_view agent_id) {
  return all_or_nothing(db_path, [&]() -> DbResult<Json> {
    // Id and holder must both match, so an unclaimed task and one held by another agent get the
    // same refusal. Releasing raises the version as claiming does: from 4, a claim and a release
    // lead to 6.
    const bool changed = VTRY(conditional_update(
        db_path,
        "UPDATE tasks SET claimed_by = NULL, claimed_at = NULL, version = version + 1 WHERE id = ? AND claimed_by = ?",
        [&](Statement& s) { return s.bind_all(task_id, agent_id); }));
    if (changed) {
      (void)append_agent_event(db_path, "task_released", std::string(agent_id), std::string(task_id),
                               task_event_payload(task_id));
      return result("released", true, std::nullopt, VTRY(get_task(db_path, task_id)));
    }
    return result("released", false, "not_claimed_by_you", VTRY(get_task(db_path, task_id)));
  });
}

DbResult<Json> update_task_status(const std::string& db_path, std::string_view task_id, std::string_view status,
                                  std::string_view actor, std::optional<std::int64_t> expected_version) {
  // The open comes first, so a database that cannot be opened is reported before a bad status.
  VTRY(open_store(db_path));
  // Checked ahead of the UPDATE so that the caller gets the allowed words instead of a constraint
  // failure. The match is exact: "active" is refused.
  if (std::ranges::find(kStatuses, status) == std::end(kStatuses)) {
    return std::unexpected(DbError::query(fmt::format("Invalid status '{}'. Must be one of: {}", status,
                                                      fmt::join(kStatuses, ", "))));
  }
  return all_or_nothing(db_path, [&]() -> DbResult<Json> {
    const bool changed = VTRY(conditional_update(
        db_path,
        expected_version ? "UPDATE tasks SET status = ?, version = version + 1, updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ? AND COALESCE(version, 0) = ?"
                         : "UPDATE tasks SET status = ?, version = version + 1, updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ?",
        [&](Statement& s) -> SqlResult<void> {
          if (expected_version) return s.bind_all(status, task_id, *expected_version);
          return s.bind_all(status, task_id);
        }));
    // A stale version gives this refusal; an unknown id also lands here, but get_task answers it
    // with an error.
    if (expected_version && !changed) {
      return result("status_updated", false, "version_conflict", VTRY(get_task(db_path, task_id)));
    }
    // Without an expected version, no change means an unknown id: no event is written and the read
    // below reports the error.
    if (changed) {
      Json payload = task_event_payload(task_id);
      payload["status"] = status;
      (void)append_agent_event(db_path, "task_status_changed", std::string(actor), std::string(task_id), payload);
    }
    Json task = VTRY(get_task(db_path, task_id));
    if (!expected_version) return task;
    return result("status_updated", true, std::nullopt, std::move(task));
  });
}

}  // namespace db::tasks
