/*
 * Writes rows to the entities and knowledge_graph tables that can be derived again from
 * embeddings, tasks and outcomes. The backfill lists the distinct source files and hands them one
 * by one to ensure_attended_link, which opens its own connection and adds what is missing. The
 * relink reads tasks and outcomes into memory first, then writes over the same connection.
 * Entities go in before the triples that name them. The writes are not grouped in a transaction
 * here, so a failure midway leaves the earlier rows in place.
 */
#include "db/graph_links.hpp"

#include <set>
#include <vector>

#include "db/connection.hpp"
#include "db/paths.hpp"
#include "util/console.hpp"

namespace db {

namespace {

// Folds separators to underscores: "file:/a b/c.md" gives
// "profile-default_attended_file__a_b_c.md". The mapping is not reversible, since "/a b" and
// "/a/b" fold to the same id.
std::string attended_triple_id(const std::string& file_entity_id) {
  std::string id = "profile-default_attended_";
  for (char c : file_entity_id) id.push_back(c == ' ' || c == '/' || c == ':' || c == '\\' ? '_' : c);
  return id;
}

// Display name for a path: "/a/b/" loses its trailing slash and gives "b", a path without a slash
// is returned whole, and "/" stays "/".
std::string last_component(const std::string& path) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == p.size()) return std::string(p);
  return std::string(p.substr(slash + 1));
}

// Binds the arguments in placeholder order and runs the statement once; a failure in any of the
// three steps comes back as a query error.
template <typename... Args>
DbResult<void> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(DbError::query(stmt.error()));
  if (auto rc = stmt->bind_all(args...); !rc) return std::unexpected(DbError::query(rc.error()));
  if (auto rc = stmt->run(); !rc) return std::unexpected(DbError::query(rc.error()));
  return {};
}

}  // namespace

DbResult<void> ensure_attended_link(const std::string& db_path, const std::string& file_path) {
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(DbError::connection(conn.error()));
  const std::string entity_id = "file:" + normalize_path(file_path);
  const std::string triple_id = attended_triple_id(entity_id);
  // The link counts as present only when the row with this id really links
  // this file: ids of distinct files can coincide once separators are folded.
  if (auto stmt = conn->prepare("SELECT EXISTS(SELECT 1 FROM knowledge_graph WHERE triple_id = ? AND object_id = ?)")) {
    // This lookup is only a shortcut: if it fails, control falls through to the inserts, which
    // ignore rows that already exist.
    if (stmt->bind_all(triple_id, entity_id)) {
      if (auto row = stmt->step(); row && *row && stmt->column_int(0) != 0) return {};
    }
  }
  // The profile takes the fixed rowid 1. An existing profile row is left as it is, including its
  // display name.
  if (auto rc = run(*conn,
                    "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, 1, ?, ?)",
                    "profile-default", "User_Profile", "My Profile");
      !rc) {
    return rc;
  }
  // Takes the next rowid after the highest in use: 8 when the maximum is 7, or 1 in an empty
  // table.
  if (auto rc = run(*conn,
                    "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, (SELECT "
                    "COALESCE(MAX(rowid), 0) + 1 FROM entities), 'Data_Source', ?)",
                    entity_id, last_component(file_path));
      !rc) {
    return rc;
  }
  return run(*conn,
             "INSERT OR IGNORE INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) "
             "VALUES (?, ?, 'ATTENDED', ?, 1.0)",
             triple_id, "profile-default", entity_id);
}

DbResult<std::int64_t> backfill_attended_links(const std::string& db_path) {
  std::vector<std::string> files;
  {
    // The block ends the read's statement and connection before ensure_attended_link opens a
    // connection per file.
    auto conn = open_connection(db_path);
    if (!conn) return std::unexpected(DbError::connection(conn.error()));
    auto stmt =
        conn->prepare("SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL AND source_file != ''");
    if (!stmt) return std::unexpected(DbError::query(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      // A failed step ends the list just as the last row does; the files read so far are still
      // linked.
      if (!row || !*row) break;
      if (stmt->column_type(0) == 3 /* SQLITE_TEXT */) files.push_back(stmt->column_text(0));
    }
  }
  std::int64_t count = 0;
  for (const auto& file : files) {
    // A file that fails is left out of the count and does not stop the rest.
    if (ensure_attended_link(db_path, file)) ++count;
  }
  if (count > 0) {
    util::console::out("Graph backfill: ensured ATTENDED links for " + std::to_string(count) + " indexed files");
  }
  return count;
}

DbResult<void> relink_tasks_and_outcomes(const std::string& db_path) {
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(DbError::connection(conn.error()));
  struct Row {
    std::string id;
    std::optional<std::string> task_id;
    std::string title;
  };
  std::vector<Row> tasks, outcomes;
  // Ids of the tasks that exist, used below to decide which outcomes get a triple.
  std::set<std::string> task_ids;
  {
    auto stmt = conn->prepare("SELECT id, title FROM tasks ORDER BY id");
    if (!stmt) return std::unexpected(DbError::query(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(DbError::query(row.error()));
      if (!*row) break;
      tasks.push_back({stmt->column_text(0), std::nullopt, stmt->column_text(1)});
      task_ids.insert(tasks.back().id);
    }
  }
  {
    auto stmt = conn->prepare("SELECT id, task_id, title FROM outcomes ORDER BY id");
    if (!stmt) return std::unexpected(DbError::query(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(DbError::query(row.error()));
      if (!*row) break;
      outcomes.push_back({stmt->column_text(0), stmt->column_optional_text(1), stmt->column_text(2)});
    }
  }
  // On a conflict the type and name are refreshed but the entity keeps its rowid, so running the
  // relink again does not renumber entities.
  auto upsert = [&](const Row& r, std::string_view type) {
    return run(*conn,
               "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?1, (SELECT "
               "COALESCE(MAX(rowid), 0) + 1 FROM entities), ?2, ?3) ON CONFLICT(entity_id) DO UPDATE SET "
               "entity_type = excluded.entity_type, display_name = excluded.display_name",
               r.id, type, r.title);
  };
  for (const auto& t : tasks) {
    if (auto rc = upsert(t, "Task"); !rc) return rc;
  }
  for (const auto& o : outcomes) {
    if (auto rc = upsert(o, "Outcome"); !rc) return rc;
    // An outcome with no task, or whose task is gone, keeps its entity but gets no triple, so no
    // triple written here points at a missing task.
    if (o.task_id && task_ids.contains(*o.task_id)) {
      if (auto rc = run(*conn,
                        "INSERT OR REPLACE INTO knowledge_graph (triple_id, subject_id, predicate, object_id, "
                        "confidence_score) VALUES (?, ?, 'OUTCOME_OF', ?, 1.0)",
                        o.id + "_OUTCOME_OF_" + *o.task_id, o.id, *o.task_id);
          !rc) {
        return rc;
      }
    }
  }
  return {};
}

}  // namespace db
