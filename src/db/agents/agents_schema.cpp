/*
 * Creates the agents' tables and brings existing databases up to their current shape, with both
 * functions handed over as one named schema part. Creation can be repeated, as each statement says
 * IF NOT EXISTS, but for the same reason it leaves an existing table as it is. A column added to a
 * CREATE statement therefore also needs an ALTER in upgrade to reach older databases.
 */
#include "db/agents/agents_schema.hpp"

#include "util/expected.hpp"

namespace db {

namespace {

// One row per agent. The checks admit 0, 1 and also NULL, because SQLite lets a CHECK pass when it
// yields NULL.
constexpr std::string_view kAccessScopes =
    "CREATE TABLE IF NOT EXISTS access_scopes (\n"
    "    agent_id TEXT PRIMARY KEY,\n"
    "    profile_scope INTEGER DEFAULT 0 CHECK (profile_scope IN (0, 1)),\n"
    "    communication_scope INTEGER DEFAULT 0 CHECK (communication_scope IN (0, 1)),\n"
    "    full_rw_scope INTEGER DEFAULT 0 CHECK (full_rw_scope IN (0, 1)),\n"
    "    granted_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    last_seen_ip TEXT,\n"
    "    last_seen_at DATETIME\n"
    ")";

// AUTOINCREMENT keeps a seq from being handed out again after the newest events are deleted, so a
// cursor's last_seen_seq cannot skip a later event. The primary key of chat_receipts is the
// conflict target of the receipt upserts, and delivery_count starts at 1 because inserting the row
// stands for the first delivery.
constexpr std::string_view kAgentCoordination =
    "CREATE TABLE IF NOT EXISTS agent_tokens (\n"
    "    token_hash TEXT PRIMARY KEY,\n"
    "    agent_id TEXT NOT NULL,\n"
    "    label TEXT,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    last_used_at DATETIME,\n"
    "    revoked_at DATETIME\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_agent_tokens_agent ON agent_tokens(agent_id);\n"
    "CREATE TABLE IF NOT EXISTS agent_events (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    event_type TEXT NOT NULL,\n"
    "    agent_id TEXT,\n"
    "    ref_id TEXT,\n"
    "    payload JSON,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_agent_events_type ON agent_events(event_type);\n"
    "CREATE TABLE IF NOT EXISTS agent_event_cursors (\n"
    "    agent_id TEXT PRIMARY KEY,\n"
    "    last_seen_seq INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS chat_messages (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    agent_id TEXT NOT NULL,\n"
    "    body TEXT NOT NULL,\n"
    "    reply_to TEXT REFERENCES chat_messages(id),\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_chat_messages_created ON chat_messages(created_at);\n"
    "CREATE TABLE IF NOT EXISTS chat_receipts (\n"
    "    message_id TEXT NOT NULL REFERENCES chat_messages(id) ON DELETE CASCADE,\n"
    "    agent_id TEXT NOT NULL,\n"
    "    delivered_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    acked_at DATETIME,\n"
    "    delivery_count INTEGER NOT NULL DEFAULT 1,\n"
    "    PRIMARY KEY (message_id, agent_id)\n"
    ");";

// The UNIQUE triple allows one row per agent, kind and target whatever its status, so a repeated
// request has to update the existing row.
constexpr std::string_view kAccessRequests =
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
    ")";

DbResult<void> create(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "access_scopes table", kAccessScopes));
  VTRY_VOID(exec_schema(conn, "agent coordination tables", kAgentCoordination));
  return exec_schema(conn, "agent_access_requests table", kAccessRequests);
}

DbResult<void> upgrade(Connection& conn) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so these statements fail once the columns exist,
  // and that failure is expected. kAccessScopes does not have auto_granted: a new table gets it
  // here too, and rows already present read 1.
  run_ignoring_failures(conn, {"ALTER TABLE access_scopes ADD COLUMN last_seen_ip TEXT",
                               "ALTER TABLE access_scopes ADD COLUMN last_seen_at DATETIME",
                               "ALTER TABLE access_scopes ADD COLUMN auto_granted INTEGER NOT NULL DEFAULT 1"});
  // A table of an earlier version that nothing reads any more.
  run_ignoring_failures(conn, {"DROP TABLE IF EXISTS access_requests"});
  return {};
}

}  // namespace

const SchemaPart kAgentsSchema{"agents", create, upgrade};

}  // namespace db
