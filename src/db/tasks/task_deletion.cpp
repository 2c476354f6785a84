// Deleting a task with everything that exists only for it, or reporting what
// a deletion would remove.
#include <set>

#include <fmt/format.h>

#include "db/core/store_support.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/tasks.hpp"

namespace db::tasks {

using util::Json;

namespace {

// An instance counts as future when start_at, or due_date where start_at is NULL, falls today or
// later by UTC, which is what date('now') gives. If neither column holds a date SQLite can read,
// the comparison is NULL and the row is left out. Past instances therefore never match and outlive
// their template.
constexpr std::string_view kFutureInstances =
    "SELECT id, title FROM tasks WHERE recurrence_parent_id = ? AND date(COALESCE(start_at, due_date)) >= date('now')";

struct OutcomeRef {
  std::string id, outcome_type, date;
};

// A row whose id, type or date is not text is skipped without an error, while a failing step ends
// the call with one.
DbResult<std::vector<OutcomeRef>> outcomes_of(Connection& conn, std::string_view task_id) {
  auto stmt = VTRY(conn.prepare("SELECT id, outcome_type, date FROM outcomes WHERE task_id = ?"));
  VTRY_VOID(stmt.bind(1, task_id));
  std::vector<OutcomeRef> out;
  while (VTRY(stmt.step())) {
    auto id = required_text(stmt, 0);
    auto type = required_text(stmt, 1);
    auto date = required_text(stmt, 2);
    if (id && type && date) out.push_back({*id, *type, *date});
  }
  return out;
}

DbResult<std::vector<std::pair<std::string, std::string>>> future_instances(Connection& conn,
                                                                           std::string_view task_id) {
  auto stmt = VTRY(conn.prepare(kFutureInstances));
  VTRY_VOID(stmt.bind(1, task_id));
  std::vector<std::pair<std::string, std::string>> out;
  while (VTRY(stmt.step())) {
    auto id = required_text(stmt, 0);
    auto title = required_text(stmt, 1);
    if (id && title) out.emplace_back(*id, *title);
  }
  return out;
}

// Binds a single value, which also serves the statements that use ?1 twice.
DbResult<void> run(Connection& conn, std::string_view sql, std::string_view id) {
  auto stmt = VTRY(conn.prepare(sql));
  VTRY_VOID(stmt.bind(1, id));
  return stmt.run();
}

Json outcomes_json(const std::vector<OutcomeRef>& outcomes) {
  Json out = Json::array();
  for (const auto& o : outcomes) {
    Json item = Json::object();
    item["id"] = o.id;
    item["outcome_type"] = o.outcome_type;
    item["date"] = o.date;
    out.push_back(std::move(item));
  }
  return out;
}

// `visiting` holds the ids whose deletion is under way, so a parent chain that
// loops back (a task named as its own template) never recurses without end.
DbResult<Json> delete_task_visiting(const std::string& db_path, std::string_view task_id, bool dry_run,
                                    std::set<std::string>& visiting) {
  // The mark is set before any lookup and stays for the whole call, so an id is entered at most
  // once. With A and B as each other's parent, deleting A enters B, which finds A marked, skips it
  // and finishes first.
  visiting.insert(std::string(task_id));
  auto conn = VTRY(open_store(db_path));
  std::string title;
  {
    // Errors are not passed on here: a failing prepare, bind or step, or a title that is not text,
    // ends in the same not-found answer as an absent row.
    auto stmt = conn.prepare("SELECT title FROM tasks WHERE id = ?");
    bool found = false;
    if (stmt && stmt->bind(1, task_id)) {
      auto row = stmt->step();
      if (row && *row) {
        auto text = required_text(*stmt, 0);
        if (text) {
          title = *text;
          found = true;
        }
      }
    }
    if (!found) return std::unexpected(DbError::not_found(fmt::format("Task {} not found", task_id)));
  }
  auto instances = VTRY(future_instances(conn, task_id));
  // A task that is its own parent would otherwise be surveyed twice, once as itself and once as
  // its instance.
  std::erase_if(instances, [&](const auto& instance) { return instance.first == task_id; });
  const auto own_outcomes = VTRY(outcomes_of(conn, task_id));
  std::vector<std::string> graph_ids{std::string(task_id)};
  for (const auto& o : own_outcomes) graph_ids.push_back(o.id);
  std::int64_t outcome_count = static_cast<std::int64_t>(own_outcomes.size());
  // The survey goes one level down. A task with 2 outcomes and 3 instances of 1 outcome each gives
  // an outcome_count of 5 and 9 graph ids.
  for (const auto& [id, _] : instances) {
    graph_ids.push_back(id);
    const auto theirs = VTRY(outcomes_of(conn, id));
    for (const auto& o : theirs) graph_ids.push_back(o.id);
    outcome_count += static_cast<std::int64_t>(theirs.size());
  }
  // A set, because a triple joining two of the surveyed ids is found once for each but must count
  // once.
  std::set<std::string> triples;
  {
    auto stmt = VTRY(conn.prepare("SELECT triple_id FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1"));
    for (const auto& id : graph_ids) {
      // The statement is reused for each id, and SQLite refuses a bind on a statement that was
      // stepped and not reset.
      VTRY_VOID(stmt.reset());
      VTRY_VOID(stmt.bind(1, id));
      while (VTRY(stmt.step())) triples.insert(stmt.column_text(0));
    }
  }
  Json instances_json = Json::array();
  for (const auto& [id, instance_title] : instances) {
    Json item = Json::object();
    item["id"] = id;
    item["title"] = instance_title;
    instances_json.push_back(std::move(item));
  }
  // The counts are the survey's; the outcomes those read last.
  auto report = [&](const std::vector<OutcomeRef>& outcomes) {
    Json out = Json::object();
    if (dry_run) out["dry_run"] = true;
    out["task_id"] = task_id;
    out["task_title"] = title;
    // Lists the task's own outcomes only, so it can be shorter than outcome_count, which includes
    // those of the instances.
    out["outcomes"] = outcomes_json(outcomes);
    out["outcome_count"] = outcome_count;
    out["relationship_count"] = triples.size();
    out["future_instances"] = instances_json;
    return out;
  };
  // A dry run must leave before the first write below.
  if (dry_run) return report(own_outcomes);

  // This second reading still contains a self-parented task; the check on `visiting` skips it. An
  // instance that fails to delete does not stop the rest, as its result is dropped.
  const auto doomed = VTRY(future_instances(conn, task_id));
  for (const auto& [id, _] : doomed) {
    if (visiting.contains(id)) continue;
    (void)delete_task_visiting(db_path, id, false, visiting);
  }
  const auto outcomes = VTRY(outcomes_of(conn, task_id));
  for (const auto& o : outcomes) {
    VTRY_VOID(run(conn, "DELETE FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", o.id));
    VTRY_VOID(run(conn, "DELETE FROM entities WHERE entity_id = ?", o.id));
  }
  VTRY_VOID(run(conn, "DELETE FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", task_id));
  VTRY_VOID(run(conn, "DELETE FROM entities WHERE entity_id = ?", task_id));
  VTRY_VOID(run(conn, "DELETE FROM task_outcomes WHERE task_id = ?", task_id));
  VTRY_VOID(run(conn, "DELETE FROM outcomes WHERE task_id = ?", task_id));
  // Last of the deletes, so that after an earlier failure the row is still there and a repeated
  // call gets past the title lookup.
  VTRY_VOID(run(conn, "DELETE FROM tasks WHERE id = ?", task_id));
  {
    // A task id that already has a tombstone gets the new time and title instead of a conflict.
    auto stmt = VTRY(conn.prepare(
        "INSERT INTO task_tombstones (task_id, title, deleted_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(task_id) DO UPDATE SET deleted_at = CURRENT_TIMESTAMP, title = excluded.title"));
    VTRY_VOID(stmt.bind_all(task_id, title));
    VTRY_VOID(stmt.run());
  }
  return report(outcomes);
}

}  // namespace

DbResult<Json> delete_task(const std::string& db_path, std::string_view task_id, bool dry_run) {
  std::set<std::string> visiting;
  return delete_task_visiting(db_path, task_id, dry_run, visiting);
}

}  // namespace db::tasks
