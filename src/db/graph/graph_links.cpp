/*
 * Derives graph rows from stored files, tasks and outcomes, and removes the entities of task
 * mirror files. The two bulk functions first read their input into memory and let go of that
 * connection, then write item by item: backfill_attended_links through ensure_attended_link,
 * relink_tasks_and_outcomes through the entity and relationship helpers. ensure_attended_link and
 * delete_task_mirror_entity each make their changes in one immediate transaction.
 */
#include "db/graph/graph_links.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "db/graph/entities.hpp"
#include "db/graph/graph_support.hpp"
#include "db/graph/relationships.hpp"
#include "util/console.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace db {

namespace {

// For example, "file:/docs/a b.pdf" becomes "profile-default_attended_file__docs_a_b.pdf".
std::string attended_triple_id(const std::string& file_entity_id) {
  std::string id = "profile-default_attended_";
  for (char c : file_entity_id) id.push_back(c == ' ' || c == '/' || c == ':' || c == '\\' ? '_' : c);
  return id;
}

// Whether the row `triple_id` exists and links the profile to `entity_id`.
// A failed query counts as no such row.
enum class IdState { Free, Ours, Taken };
// Only the object is compared, and a row whose object is NULL counts as Taken.
IdState attended_id_state(Connection& conn, const std::string& triple_id, const std::string& entity_id) {
  auto stmt = conn.prepare("SELECT object_id FROM knowledge_graph WHERE triple_id = ?");
  if (!stmt || !stmt->bind(1, triple_id)) return IdState::Free;
  auto row = stmt->step();
  if (!row || !*row) return IdState::Free;
  return stmt->column_optional_text(0) == entity_id ? IdState::Ours : IdState::Taken;
}

}  // namespace

DbResult<void> ensure_attended_link(const std::string& db_path, const std::string& file_path) {
  auto conn = VTRY(open_store(db_path));
  const std::string entity_id = "file:" + util::normalize_path(file_path);
  std::string triple_id = attended_triple_id(entity_id);
  // The check and the three inserts are one write: a second writer cannot
  // slip in between, and one commit is written instead of three.
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  // Ids of distinct files coincide once separators are folded ("a b.pdf",
  // "a_b.pdf"); the later file then gets an id of its own instead of being
  // taken for linked.
  switch (attended_id_state(conn, triple_id, entity_id)) {
    // The link is there already, so it returns before any insert and there is nothing to commit.
    case IdState::Ours: return {};
    case IdState::Free: break;
    case IdState::Taken:
      // The suffix is the first 16 hex digits of a hash over the entity id, so the same file gets
      // the same id on each call. The literal is split after \x1f because the A of ATTENDED is a
      // hex digit and would otherwise be read as part of the escape.
      triple_id += "_" + util::sha256_hex("profile-default\x1f" "ATTENDED\x1f" + entity_id).substr(0, 16);
      // Finds the link an earlier call stored under the longer id.
      if (attended_id_state(conn, triple_id, entity_id) == IdState::Ours) return {};
      break;
  }
  // The profile and file entities are written before the triple that names them both.
  VTRY_VOID(graph::ensure_profile_entity(conn));
  // The rowid is one above the highest in use, or 1 in an empty table. OR IGNORE leaves an
  // existing entity as it is, display name included.
  VTRY_VOID(run(conn,
                "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, "
                "(SELECT COALESCE(MAX(rowid), 0) + 1 FROM entities), 'Data_Source', ?)",
                entity_id, std::string(util::last_path_name(file_path))));
  VTRY_VOID(run(conn,
                "INSERT OR IGNORE INTO knowledge_graph (triple_id, subject_id, predicate, object_id, "
                "confidence_score) VALUES (?, ?, 'ATTENDED', ?, 1.0)",
                triple_id, graph::kProfileId, entity_id));
  VTRY_VOID(tx.commit());
  return {};
}

// Files that were linked before are counted too, since ensure_attended_link succeeds for them as
// well.
DbResult<std::int64_t> backfill_attended_links(const std::string& db_path) {
  std::vector<std::string> files;
  {
    auto conn = VTRY(open_store(db_path));
    auto stmt = VTRY(prepare_bound(
        conn, "SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL AND source_file != ''"));
    for (;;) {
      auto row = stmt.step();
      // A failing scan ends the list here, and the files read so far are still linked.
      if (!row || !*row) break;
      if (stmt.column_type(0) == kSqlText) files.push_back(stmt.column_text(0));
    }
  }
  std::int64_t count = 0;
  for (const auto& file : files) {
    // A file that fails is left out of the count and does not stop the others.
    if (ensure_attended_link(db_path, file)) ++count;
  }
  if (count > 0) {
    util::console::out("Graph backfill: ensured ATTENDED links for " + std::to_string(count) + " indexed files");
  }
  return count;
}

// Stops at the first error, unlike the backfill above. Both tables are read completely before the
// first write, so an unreadable row means nothing is written.
DbResult<void> relink_tasks_and_outcomes(const std::string& db_path) {
  struct Row {
    std::string id;
    // Filled for outcomes only; task rows leave it empty.
    std::optional<std::string> task_id;
    std::string title;
  };
  std::vector<Row> tasks, outcomes;
  std::set<std::string> task_ids;
  {
    auto conn = VTRY(open_store(db_path));
    auto read = [&](std::string_view sql, bool with_task, std::vector<Row>& into) -> DbResult<void> {
      auto stmt = VTRY(prepare_bound(conn, sql));
      for (;;) {
        auto row = VTRY(stmt.step());
        if (!row) return {};
        // The title moves from column 1 to column 2 when the query also selects task_id.
        const int title_col = with_task ? 2 : 1;
        if (stmt.column_type(0) != kSqlText || stmt.column_type(title_col) != kSqlText) {
          return std::unexpected(DbError::query("Invalid column type in task row"));
        }
        into.push_back({stmt.column_text(0), with_task ? stmt.column_optional_text(1) : std::nullopt,
                        stmt.column_text(title_col)});
      }
    };
    if (auto rc = read("SELECT id, title FROM tasks ORDER BY id", false, tasks); !rc) return rc;
    if (auto rc = read("SELECT id, task_id, title FROM outcomes ORDER BY id", true, outcomes); !rc) return rc;
    for (const auto& t : tasks) task_ids.insert(t.id);
  }
  // Tasks come first, so an outcome's link finds its task entity in place.
  for (const auto& t : tasks) {
    VTRY_VOID(upsert_entity(db_path, t.id, "Task", t.title, std::nullopt));
  }
  for (const auto& o : outcomes) {
    VTRY_VOID(upsert_entity(db_path, o.id, "Outcome", o.title, std::nullopt));
    // An outcome without a task, or whose task is no longer stored, keeps its entity but gets no
    // link.
    if (o.task_id && task_ids.contains(*o.task_id)) {
      VTRY_VOID(add_relationship(db_path, o.id, "OUTCOME_OF", *o.task_id, 1.0));
    }
  }
  return {};
}

// Each check that fails returns false before anything is written; errors from the store are passed
// on instead. An empty accepted_ids therefore deletes nothing.
DbResult<bool> delete_task_mirror_entity(const std::string& db_path, std::string_view entity_id,
                                         std::string_view kind, std::string_view id_key,
                                         const std::vector<std::string>& accepted_ids) {
  if (db_path.empty()) return false;
  // Kind and path prefix must agree: "Task" with "outcomes/x" is turned down before the store is
  // opened.
  if (!((kind == "Task" && entity_id.starts_with("tasks/")) ||
        (kind == "Outcome" && entity_id.starts_with("outcomes/")))) {
    return false;
  }
  auto conn = VTRY(open_store(db_path));
  {
    // The inner block ends this SELECT before the transaction begins.
    auto stmt = VTRY(prepare_bound(conn, "SELECT entity_type, metadata FROM entities WHERE entity_id = ?", entity_id));
    auto row = VTRY(stmt.step());
    if (!row) return false;
    // A NULL type equals no kind, so such a row is kept.
    if (stmt.column_optional_text(0) != kind) return false;
    auto metadata = stmt.column_optional_text(1);
    if (!metadata) return false;
    auto parsed = util::parse_json(*metadata);
    if (!parsed || !parsed->is_object()) return false;
    auto it = parsed->find(std::string(id_key));
    if (it == parsed->end() || !it->is_string()) return false;
    if (std::find(accepted_ids.begin(), accepted_ids.end(), it->get<std::string>()) == accepted_ids.end()) {
      return false;
    }
  }
  // Triples and entity go together: a refused entity deletion keeps its triples.
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  VTRY_VOID(run(conn, "DELETE FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", entity_id));
  VTRY_VOID(run(conn, "DELETE FROM entities WHERE entity_id = ?", entity_id));
  VTRY_VOID(tx.commit());
  return true;
}

}  // namespace db
