/*
 * Lays down the tables for tasks, outcomes, their links and tombstones, and brings existing
 * databases up to the current columns. create makes the base tables and upgrade adds the calendar,
 * origin and claim columns, so a new database needs both, in that order. Both can be repeated on a
 * database that already has everything. kTasksSchema hands the pair out as one schema part.
 */
#include "db/tasks/tasks_schema.hpp"

#include "util/expected.hpp"

namespace db {

namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added to this text would not reach
// older databases; it belongs in upgrade. A NULL passes a CHECK in SQLite, so priority may be
// absent, but any other word outside the four fails the write.
constexpr std::string_view kTasks =
    "CREATE TABLE IF NOT EXISTS tasks (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    title TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    status TEXT NOT NULL CHECK (status IN ('Active', 'Completed', 'Blocked', 'Deferred', 'Cancelled')),\n"
    "    due_date TEXT,\n"
    "    priority TEXT CHECK (priority IN ('critical', 'high', 'medium', 'low')),\n"
    "    category TEXT,\n"
    "    related_entities JSON,\n"
    "    expected_outcomes JSON,\n"
    "    linked_outcome_ids JSON,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);\n"
    "CREATE INDEX IF NOT EXISTS idx_tasks_due_date ON tasks(due_date);";

// task_id may be NULL, so an outcome can stand without a task. The reference has no ON DELETE
// action: where foreign keys are enforced, a task's outcomes must go before the task itself.
constexpr std::string_view kOutcomes =
    "CREATE TABLE IF NOT EXISTS outcomes (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    task_id TEXT REFERENCES tasks(id),\n"
    "    outcome_type TEXT NOT NULL,\n"
    "    title TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    date TEXT NOT NULL,\n"
    "    evidence JSON,\n"
    "    related_entities JSON,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_outcomes_task_id ON outcomes(task_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_outcomes_date ON outcomes(date);";

// The paired key refuses the same link twice, and its index also serves lookups by task_id.
constexpr std::string_view kTaskOutcomes =
    "CREATE TABLE IF NOT EXISTS task_outcomes (\n"
    "    task_id TEXT REFERENCES tasks(id),\n"
    "    outcome_id TEXT REFERENCES outcomes(id),\n"
    "    PRIMARY KEY (task_id, outcome_id)\n"
    ")";

// There is no reference to tasks because a tombstone outlives its row; the title is copied here
// for the same reason.
constexpr std::string_view kTaskTombstones =
    "CREATE TABLE IF NOT EXISTS task_tombstones (\n"
    "    task_id TEXT PRIMARY KEY,\n"
    "    title TEXT NOT NULL,\n"
    "    deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// Tables come before those that refer to them, and the first failure ends the sequence with its
// error.
DbResult<void> create(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "tasks table", kTasks));
  VTRY_VOID(exec_schema(conn, "outcomes table", kOutcomes));
  VTRY_VOID(exec_schema(conn, "task_outcomes table", kTaskOutcomes));
  return exec_schema(conn, "task_tombstones table", kTaskTombstones);
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so on an upgraded database these statements fail as
// duplicates and the failure is passed over. The two indexes must follow the columns they cover.
// NOT NULL columns need their defaults because existing rows have to get a value: an old task
// becomes all_day 0, origin 'local' and version 0.
DbResult<void> upgrade(Connection& conn) {
  // The calendar columns.
  run_ignoring_failures(conn, {
                                  "ALTER TABLE tasks ADD COLUMN start_at DATETIME",
                                  "ALTER TABLE tasks ADD COLUMN end_at DATETIME",
                                  "ALTER TABLE tasks ADD COLUMN all_day INTEGER NOT NULL DEFAULT 0",
                                  "ALTER TABLE tasks ADD COLUMN location TEXT",
                                  "ALTER TABLE tasks ADD COLUMN recurrence_rule TEXT",
                                  "ALTER TABLE tasks ADD COLUMN recurrence_parent_id TEXT REFERENCES tasks(id) ON "
                                  "DELETE SET NULL",
                                  "ALTER TABLE tasks ADD COLUMN reminder_offset_minutes INTEGER",
                                  "ALTER TABLE tasks ADD COLUMN origin TEXT NOT NULL DEFAULT 'local'",
                                  "CREATE INDEX IF NOT EXISTS idx_tasks_start_at ON tasks(start_at)",
                                  "CREATE INDEX IF NOT EXISTS idx_tasks_recurrence_parent ON "
                                  "tasks(recurrence_parent_id)",
                              });
  // The claim columns.
  run_ignoring_failures(
      conn, {"ALTER TABLE tasks ADD COLUMN version INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE tasks ADD COLUMN claimed_by TEXT", "ALTER TABLE tasks ADD COLUMN claimed_at DATETIME"});
  // Linked accounts, which this version no longer has.
  run_ignoring_failures(conn,
                        {"DROP TABLE IF EXISTS pending_remote_deletes", "DROP TABLE IF EXISTS task_provider_links",
                         "DROP TABLE IF EXISTS linked_account_collections", "DROP TABLE IF EXISTS linked_accounts"});
  return {};
}

}  // namespace

// The header's extern declaration must be included here: without it, a const at namespace scope
// would be private to this file and other code could not link to it.
const SchemaPart kTasksSchema{"tasks", create, upgrade};

}  // namespace db
