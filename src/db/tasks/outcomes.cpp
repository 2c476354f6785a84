// Outcomes: dated results recorded against a task, and the ones peers send.
#include <fmt/format.h>

#include "db/core/store_support.hpp"
#include "db/graph/entities.hpp"
#include "db/graph/relationships.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/tasks.hpp"
#include "util/uuid.hpp"

namespace db::tasks {

using util::Json;

// Stores the link between outcome and task in three forms: a task_outcomes row, the id inside the
// task's linked_outcome_ids, and an OUTCOME_OF edge in the graph. A change to how outcomes are
// linked has to cover all three. An unknown task ends the call before the first write.
DbResult<Json> record_outcome(const std::string& db_path, std::string_view task_id, std::string_view outcome_type,
                              std::string_view title, const std::optional<std::string>& description,
                              std::string_view date, const std::optional<std::vector<std::string>>& related_entities,
                              const std::optional<Json>& evidence) {
  auto conn = VTRY(open_store(db_path));
  {
    auto stmt = VTRY(conn.prepare("SELECT COUNT(*) FROM tasks WHERE id = ?"));
    VTRY_VOID(stmt.bind(1, task_id));
    // COUNT(*) yields a row even when nothing matches, so the zero count is what tells that the
    // task is missing.
    if (!VTRY(stmt.step()) || stmt.column_int(0) == 0) {
      return std::unexpected(DbError::not_found(fmt::format("Task {} not found", task_id)));
    }
  }
  const std::string id = "outcome-" + util::uuid_v4();
  // An absent list and an empty one stay distinct: no value is bound for the first, while the
  // second is stored as the text "[]".
  const std::optional<std::string> related_text =
      related_entities ? std::optional(util::dump_json(Json(*related_entities))) : std::nullopt;
  const std::optional<std::string> evidence_text = evidence ? std::optional(util::dump_json(*evidence)) : std::nullopt;
  {
    auto stmt = VTRY(conn.prepare(
        "INSERT INTO outcomes (id, task_id, outcome_type, title, description, date, evidence, related_entities) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    VTRY_VOID(stmt.bind_all(id, task_id, outcome_type, title, description, date, evidence_text, related_text));
    VTRY_VOID(stmt.run());
  }
  {
    auto stmt = VTRY(conn.prepare("INSERT INTO task_outcomes (task_id, outcome_id) VALUES (?, ?)"));
    VTRY_VOID(stmt.bind_all(task_id, id));
    VTRY_VOID(stmt.run());
  }
  // The column holds the whole list as JSON text, so it is read, extended and written back.
  // Starting from an array keeps push_back valid when no row is read.
  Json linked = Json::array();
  {
    auto stmt = VTRY(conn.prepare("SELECT linked_outcome_ids FROM tasks WHERE id = ?"));
    VTRY_VOID(stmt.bind(1, task_id));
    if (VTRY(stmt.step())) linked = string_array_column(stmt, 0);
  }
  linked.push_back(id);
  {
    auto stmt = VTRY(
        conn.prepare("UPDATE tasks SET linked_outcome_ids = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?"));
    VTRY_VOID(stmt.bind_all(util::dump_json(linked), task_id));
    VTRY_VOID(stmt.run());
  }
  // The entity takes the outcome's own id, which is also the source of the edge; the edge runs
  // from the outcome to the task.
  VTRY_VOID(upsert_entity(db_path, id, "Outcome", title, std::nullopt));
  VTRY_VOID(add_relationship(db_path, id, "OUTCOME_OF", task_id, 1.0));
  Json out = Json::object();
  out["status"] = "success";
  out["outcome_id"] = id;
  out["task_id"] = task_id;
  out["linked"] = true;
  return out;
}

DbResult<std::vector<Json>> list_all_outcomes(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "SELECT id, task_id, outcome_type, title, description, date, evidence, related_entities, created_at FROM outcomes"));
  // One row that cannot be converted ends the listing with its error, and the rows gathered so far
  // are not returned. The query sets no order.
  std::vector<Json> out;
  while (VTRY(stmt.step())) out.push_back(VTRY(outcome_row(stmt, true)));
  return out;
}

// Answers true only when a row was added. A non-object, a missing id and an id already stored all
// give false, so receiving the same outcome twice leaves the first row as it was. Only the
// outcomes table is written here, and the task is not looked up.
DbResult<bool> insert_synced_outcome(const std::string& db_path, const Json& outcome) {
  auto conn = VTRY(open_store(db_path));
  // A value of another type counts as absent: a title of 5 is stored as "Untitled Outcome".
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = outcome.find(key);
    if (it == outcome.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!outcome.is_object()) return false;
  const auto id = text("id");
  if (!id) return false;
  std::optional<std::string> evidence;
  // Dumped whatever its type, as record_outcome does, so the column holds JSON text: the string
  // seen is stored with its quotes.
  if (auto it = outcome.find("evidence"); it != outcome.end() && !it->is_null()) evidence = util::dump_json(*it);
  std::string related = "[]";
  if (auto it = outcome.find("related_entities"); it != outcome.end()) related = util::dump_json(*it);
  // A row without created_at would break every later listing: it gets the
  // time of its arrival here instead.
  auto stmt = VTRY(conn.prepare(
      "INSERT OR IGNORE INTO outcomes (id, task_id, outcome_type, title, description, date, evidence, "
      "related_entities, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, CURRENT_TIMESTAMP))"));
  VTRY_VOID(stmt.bind_all(*id, text("task_id"), text("outcome_type").value_or("unknown"),
                                   text("title").value_or("Untitled Outcome"), text("description"),
                                   text("date").value_or("unknown"), evidence, related, text("created_at")));
  VTRY_VOID(stmt.run());
  // Reads the count of the insert just run, so no other statement may run on this connection in
  // between. An ignored duplicate counts 0.
  return conn.changes() > 0;
}

}  // namespace db::tasks
