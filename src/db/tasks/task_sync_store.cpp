// The task store's side of task sync: export, tombstones, applying a peer's
// task and deleting a task a peer deleted.
#include <ctime>

#include <fmt/format.h>

#include "db/core/store_support.hpp"
#include "db/graph/entities.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/tasks.hpp"

namespace db::tasks {

using util::Json;

namespace {

// Absent, null and non-text members all come back empty, so callers apply one default for the
// three cases. An empty string is kept as a value.
std::optional<std::string> text_member(const Json& task, const char* key) {
  auto it = task.find(key);
  if (it == task.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_member(const Json& task, const char* key) {
  auto it = task.find(key);
  if (it == task.end()) return std::nullopt;
  // Tested first because is_number_integer also holds for unsigned values. 9223372036854775808,
  // one past the signed maximum, is refused here instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::uint64_t(INT64_MAX)) return std::nullopt;
    return std::int64_t(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Writes whatever value is present as JSON text without checking that it is an array; only an
// absent key becomes "[]".
std::string list_member(const Json& task, const char* key) {
  auto it = task.find(key);
  if (it == task.end()) return "[]";
  return util::dump_json(*it);
}

// Gives the host's local time with no zone mark; the 19 characters and their terminator fit the
// buffer.
std::string local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// One row that cannot be converted fails the whole export, so a caller never takes a partial list
// for a full one.
DbResult<std::vector<Json>> list_all_tasks(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(fmt::format("SELECT {} FROM tasks", TASK_COLUMNS)));
  std::vector<Json> out;
  while (VTRY(stmt.step())) out.push_back(VTRY(task_row_to_json(stmt)));
  return out;
}

// Strict like the task export: a column that is not text is an error, not a skipped row.
DbResult<std::vector<Json>> list_task_tombstones(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("SELECT task_id, title, deleted_at FROM task_tombstones"));
  std::vector<Json> out;
  while (VTRY(stmt.step())) {
    Json row = Json::object();
    row["task_id"] = VTRY(required_text(stmt, 0));
    row["title"] = VTRY(required_text(stmt, 1));
    row["deleted_at"] = VTRY(required_text(stmt, 2));
    out.push_back(std::move(row));
  }
  return out;
}

// The later deletion wins. With '2025-03-02 10:00:00' stored, an incoming '2025-03-01 09:00:00'
// changes nothing and the call still succeeds, as it does for an equal time. The times are
// compared as text, so the order holds only between values of the same layout.
DbResult<void> upsert_task_tombstone(const std::string& db_path, std::string_view task_id, std::string_view title,
                                     std::string_view deleted_at) {
  auto conn = VTRY(open_store(db_path));
  VTRY_VOID(run(conn,
                "INSERT INTO task_tombstones (task_id, title, deleted_at) VALUES (?, ?, ?) ON CONFLICT(task_id) DO "
                "UPDATE SET deleted_at = excluded.deleted_at, title = excluded.title WHERE excluded.deleted_at > "
                "task_tombstones.deleted_at",
                task_id, title, deleted_at));
  return {};
}

// Brings a task to a fixed set of keys, each present whatever the input lacks, which lets
// apply_synced_task index the result directly. The id, created_at and updated_at are not part of
// it.
Json synced_task_content(const Json& task) {
  static constexpr const char* kTexts[] = {"description", "due_date",        "priority",
                                           "category",    "start_at",        "end_at",
                                           "location",    "recurrence_rule", "recurrence_parent_id",
                                           "claimed_by",  "claimed_at"};
  static constexpr const char* kLists[] = {"related_entities", "expected_outcomes", "linked_outcome_ids"};
  Json content = Json::object();
  content["title"] = text_member(task, "title").value_or("Untitled Task");
  content["status"] = text_member(task, "status").value_or("Active");
  content["origin"] = text_member(task, "origin").value_or("local");
  for (const char* key : kTexts) {
    const auto value = text_member(task, key);
    content[key] = value ? Json(*value) : Json();
  }
  for (const char* key : kLists) {
    auto it = task.find(key);
    // Copied as it stands, even when it is not an array.
    content[key] = it == task.end() ? Json::array() : *it;
  }
  auto all_day = task.find("all_day");
  // Only a JSON true counts; 1 or "true" reads as false. The end test must come first, as the
  // iterator may not be read there.
  content["all_day"] = all_day != task.end() && all_day->is_boolean() && all_day->get<bool>();
  content["version"] = integer_member(task, "version").value_or(0);
  const auto reminder = integer_member(task, "reminder_offset_minutes");
  content["reminder_offset_minutes"] = reminder ? Json(*reminder) : Json();
  return content;
}

// Overwrites the stored task unconditionally: neither version nor updated_at is compared, so a
// caller that wants the newer side to win has to decide that beforehand.
DbResult<void> apply_synced_task(const std::string& db_path, const Json& task) {
  auto conn = VTRY(open_store(db_path));
  const auto id = text_member(task, "id");
  // Checked before the first write, so a task without an id changes nothing.
  if (!id) return std::unexpected(DbError::query("synced task missing id"));
  const Json c = synced_task_content(task);
  const std::string title = c["title"].get<std::string>();
  // The peer's own time is kept when it sends one; the clock is only the fallback. A missing
  // created_at then takes the same value.
  const std::string updated_at = text_member(task, "updated_at").value_or(local_now());
  const std::string created_at = text_member(task, "created_at").value_or(updated_at);
  // The arguments must follow the order of the column list, ?1 to ?23. created_at is missing from
  // the update part on purpose of the statement's effect: an existing row keeps its creation time,
  // and the incoming one serves new rows only.
  VTRY_VOID(run(
      conn,
      "INSERT INTO tasks (id, title, description, status, due_date, priority, category, related_entities, "
      "expected_outcomes, linked_outcome_ids, created_at, updated_at, start_at, end_at, all_day, location, "
      "recurrence_rule, recurrence_parent_id, reminder_offset_minutes, origin, version, claimed_by, claimed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23) ON CONFLICT(id) DO UPDATE SET title = excluded.title, description = excluded.description, status = "
      "excluded.status, due_date = excluded.due_date, priority = excluded.priority, category = excluded.category, "
      "related_entities = excluded.related_entities, expected_outcomes = excluded.expected_outcomes, "
      "linked_outcome_ids = excluded.linked_outcome_ids, updated_at = excluded.updated_at, start_at = "
      "excluded.start_at, end_at = excluded.end_at, all_day = excluded.all_day, location = excluded.location, "
      "recurrence_rule = excluded.recurrence_rule, recurrence_parent_id = excluded.recurrence_parent_id, "
      "reminder_offset_minutes = excluded.reminder_offset_minutes, origin = excluded.origin, version = "
      "excluded.version, claimed_by = excluded.claimed_by, claimed_at = excluded.claimed_at",
      *id, title, text_member(c, "description"), c["status"].get<std::string>(), text_member(c, "due_date"),
      text_member(c, "priority"), text_member(c, "category"), list_member(c, "related_entities"),
      list_member(c, "expected_outcomes"), list_member(c, "linked_outcome_ids"), created_at, updated_at,
      text_member(c, "start_at"), text_member(c, "end_at"), std::int64_t{c["all_day"].get<bool>() ? 1 : 0},
      text_member(c, "location"), text_member(c, "recurrence_rule"), text_member(c, "recurrence_parent_id"),
      integer_member(c, "reminder_offset_minutes"), c["origin"].get<std::string>(),
      integer_member(c, "version").value_or(0), text_member(c, "claimed_by"), text_member(c, "claimed_at")));
  // The entity only mirrors the task for the graph; the row is what counts.
  (void)upsert_entity(db_path, *id, "Task", title, std::nullopt);
  // A task that exists again must not stay listed as deleted. Running after the insert, this
  // leaves the tombstone in place when the insert fails.
  VTRY_VOID(run(conn, "DELETE FROM task_tombstones WHERE task_id = ?", *id));
  return {};
}

// Unlike delete_task, this writes no tombstone, leaves instances of a template alone and succeeds
// for an unknown id, since the deletes then match nothing.
DbResult<void> delete_task_and_entity(const std::string& db_path, std::string_view task_id) {
  auto conn = VTRY(open_store(db_path));
  const auto forget_entity = [&](std::string_view id) -> DbResult<void> {
    VTRY_VOID(run(conn, "DELETE FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", id));
    VTRY_VOID(run(conn, "DELETE FROM entities WHERE entity_id = ?", id));
    return {};
  };
  VTRY_VOID(forget_entity(task_id));
  // The ids are collected first, so the query is finished before the deletes run on the same
  // connection.
  std::vector<std::string> outcomes;
  {
    auto stmt = VTRY(prepare_bound(conn, "SELECT id, outcome_type, date FROM outcomes WHERE task_id = ?", task_id));
    while (VTRY(stmt.step())) outcomes.push_back(VTRY(required_text(stmt, 0)));
  }
  // The ids come from the outcomes table, so they have to be read before its rows are deleted
  // below.
  for (const auto& outcome : outcomes) VTRY_VOID(forget_entity(outcome));
  VTRY_VOID(run(conn, "DELETE FROM task_outcomes WHERE task_id = ?", task_id));
  VTRY_VOID(run(conn, "DELETE FROM outcomes WHERE task_id = ?", task_id));
  VTRY_VOID(run(conn, "DELETE FROM tasks WHERE id = ?", task_id));
  return {};
}

// The cut-off is in UTC, in the layout CURRENT_TIMESTAMP writes, so comparing as text works for
// those values. At 2025-03-31 12:00:00 it is 2025-03-01 12:00:00, and a tombstone of exactly that
// second stays.
DbResult<std::uint64_t> purge_task_tombstones(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  return static_cast<std::uint64_t>(
      VTRY(run(conn, "DELETE FROM task_tombstones WHERE deleted_at < datetime('now', ?)", std::string("-30 days"))));
}

}  // namespace db::tasks
