/*
 * Creates the table of access requests and opens connections to its database, mapping failures to
 * schema, connection or query errors.
 */
#include "db/access_requests.hpp"

namespace db::access_requests {

// Can be called repeatedly: an existing table is left as it is, so a column added here won't
// appear in it. The UNIQUE rule allows one row for each agent, kind and target.
DbResult<void> ensure_table(Connection& conn) {
  if (auto rc = conn.exec(
          "CREATE TABLE IF NOT EXISTS agent_access_requests (\n"
          "    id TEXT PRIMARY KEY,\n"
          "    agent_id TEXT NOT NULL,\n"
          "    kind TEXT NOT NULL CHECK (kind IN ('scope', 'fact_domain')),\n"
          "    target TEXT NOT NULL,\n"
          "    tool TEXT,\n"
          "    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'denied')),\n"
          "    attempts INTEGER NOT NULL DEFAULT 1,\n"
          "    first_seen TEXT,\n"
          "    last_seen TEXT,\n"
          "    notified_at TEXT,\n"
          "    decided_at TEXT,\n"
          "    UNIQUE (agent_id, kind, target)\n"
          ")");
      !rc) {
    return std::unexpected(DbError::schema("agent_access_requests table", rc.error()));
  }
  return {};
}

DbResult<GatedConnection> open_conn(const std::string& db_path) {
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(DbError::connection(conn.error()));
  // The connection can't be used through conn after this move.
  return std::move(*conn);
}

DbError sql_error_text(const SqliteError& error) { return DbError::query(error); }

}  // namespace db::access_requests
