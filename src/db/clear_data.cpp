#include "db/clear_data.hpp"

#include <string>
#include <vector>

#include "db/core/connection.hpp"
#include "db/core/store_support.hpp"
#include "db/facts/facts.hpp"
#include "db/files/files_schema.hpp"
#include "db/graph/graph_links.hpp"
#include "db/graph/graph_schema.hpp"
#include "db/graph/profile.hpp"
#include "db/postings/postings.hpp"
#include "db/search/search_schema.hpp"
#include "util/expected.hpp"

namespace db {

namespace {
DbResult<void> exec_query(Connection& conn, std::string_view sql) {
  VTRY_VOID(conn.exec(sql));
  return {};
}

DbResult<void> tombstone(Connection& conn, std::string_view sql, const std::string& now, std::string_view context) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(DbError::query(std::string(context) + ": " + stmt.error().message));
  (void)stmt->bind(1, now);
  if (auto rc = stmt->run(); !rc)
    return std::unexpected(DbError::query(std::string(context) + ": " + rc.error().message));
  return {};
}

// Empties a table and its full-text index at once. With its triggers in
// place every row would be taken out of the index one by one, its text read
// and split again: minutes for a vault of 10,000 documents. The table's own
// triggers are put back from `fts_ddl` in the same transaction; those of the
// vector index are left out, and it installs them anew under a fresh token
// (dropping every cached matrix) when it next finds them missing.
DbResult<void> empty_indexed_table(Connection& conn, std::string_view table, std::string_view fts_ddl) {
  const std::string t(table), fts = t + "_fts";
  VTRY_VOID(exec_query(conn, "INSERT INTO " + fts + "(" + fts + ") VALUES ('delete-all')"));
  std::vector<std::string> triggers;
  {
    auto stmt = VTRY(conn.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?"));
    VTRY_VOID(stmt.bind(1, t));
    while (VTRY(stmt.step())) triggers.push_back(stmt.column_text(0));
  }
  for (const auto& name : triggers) VTRY_VOID(exec_query(conn, "DROP TRIGGER \"" + name + "\""));
  VTRY_VOID(exec_query(conn, "DELETE FROM " + t));
  return exec_query(conn, fts_ddl);
}

// Rows left pointing into a table the wipe emptied; references that were
// already broken elsewhere are not the wipe's to refuse.
DbResult<void> no_dangling_references(Connection& conn) {
  auto stmt = VTRY(conn.prepare("PRAGMA foreign_key_check"));
  while (VTRY(stmt.step())) {
    const std::string parent = stmt.column_text(2);
    for (std::string_view emptied : {"entities", "embeddings", "knowledge_graph", "timeline_events", "facts",
                                     "job_postings", "document_provenance", "file_cache"}) {
      if (parent == emptied)
        return std::unexpected(DbError::query("reset left rows of " + stmt.column_text(0) + " pointing at " + parent));
    }
  }
  return {};
}

DbResult<void> wipe(Connection& conn) {
  VTRY_VOID(empty_indexed_table(conn, "embeddings", ddl::kEmbeddingsFts));
  VTRY_VOID(exec_query(conn, "DELETE FROM indexed_files"));
  VTRY_VOID(exec_query(conn, ddl::indexed_files_triggers()));
  for (auto sql : {"DELETE FROM timeline_events", "DELETE FROM knowledge_graph"}) {
    if (auto rc = exec_query(conn, sql); !rc) return rc;
  }
  VTRY_VOID(empty_indexed_table(conn, "entities", ddl::kEntitiesFts));
  VTRY_VOID(exec_query(conn, "DELETE FROM document_provenance"));
  const std::string now = facts::now_timestamp();
  if (auto rc = tombstone(conn, "INSERT OR REPLACE INTO fact_tombstones (fact_id, deleted_at) SELECT id, ? FROM facts",
                          now, "inserting fact tombstones on reset");
      !rc) {
    return rc;
  }
  if (auto rc = exec_query(conn, "DELETE FROM facts"); !rc) return rc;
  if (auto rc = tombstone(conn,
                          "INSERT OR REPLACE INTO posting_tombstones (posting_id, deleted_at) SELECT id, ? FROM "
                          "job_postings",
                          now, "inserting posting tombstones on reset");
      !rc) {
    return rc;
  }
  if (auto rc = postings::delete_all(conn); !rc) return rc;
  if (auto rc = exec_query(conn, "DELETE FROM file_cache"); !rc) return rc;
  auto stmt = VTRY(conn.prepare(
      "INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES (?, 1, ?, ?, '{}')"));
  (void)stmt.bind_all(kProfileEntityId, "User_Profile", "My Profile");
  VTRY_VOID(stmt.run());
  return {};
}
}  // namespace

DbResult<void> clear_all_data(const std::string& db_path) {
  {
    auto conn = VTRY(open_store(db_path));
    // References are checked once, at the end, not for every deleted row (a
    // parent lookup per chunk). A connection given back with the checks off
    // is not kept for reuse, so an early return leaves nothing behind.
    VTRY_VOID(exec_query(conn, "PRAGMA foreign_keys = OFF"));
    // One write transaction: a writer running beside the wipe (the watcher
    // storing chunks) waits, so it can neither take the profile's row id nor
    // leave rows pointing at deleted entities half-way through.
    auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
    VTRY_VOID(wipe(conn));
    VTRY_VOID(no_dangling_references(conn));
    VTRY_VOID(tx.commit());
    VTRY_VOID(exec_query(conn, "PRAGMA foreign_keys = ON"));
  }
  return relink_tasks_and_outcomes(db_path);
}

}  // namespace db
