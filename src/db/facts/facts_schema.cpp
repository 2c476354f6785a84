#include "db/facts/facts_schema.hpp"

#include "util/expected.hpp"

namespace db {

namespace {

DbResult<void> create(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "facts table",
                        "CREATE TABLE IF NOT EXISTS facts (\n"
                        "    id TEXT PRIMARY KEY,\n"
                        "    domain TEXT NOT NULL,\n"
                        "    kind TEXT NOT NULL,\n"
                        "    statement TEXT NOT NULL,\n"
                        "    fields TEXT NOT NULL DEFAULT '{}',\n"
                        "    tags TEXT NOT NULL DEFAULT '[]',\n"
                        "    sources TEXT NOT NULL DEFAULT '[]',\n"
                        "    status TEXT NOT NULL CHECK (status IN ('inferred', 'user_confirmed', 'rejected')),\n"
                        "    version INTEGER NOT NULL DEFAULT 1,\n"
                        "    parent_id TEXT,\n"
                        "    dispute_group TEXT,\n"
                        "    proposed_by TEXT,\n"
                        "    proposed_at DATETIME,\n"
                        "    confirmed_by TEXT,\n"
                        "    confirmed_at DATETIME,\n"
                        "    reviewed_by TEXT,\n"
                        "    reviewed_at DATETIME,\n"
                        "    updated_at TEXT\n"
                        ")"));
  VTRY_VOID(
      exec_schema(conn, "fact_tombstones table",
                  "CREATE TABLE IF NOT EXISTS fact_tombstones (fact_id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL)"));
  VTRY_VOID(
      exec_schema(conn, "facts index", "CREATE INDEX IF NOT EXISTS idx_facts_domain_status ON facts(domain, status)"));
  VTRY_VOID(exec_schema(
      conn, "agent_fact_domains table",
      "CREATE TABLE IF NOT EXISTS agent_fact_domains (agent_id TEXT NOT NULL, domain TEXT NOT NULL, PRIMARY KEY "
      "(agent_id, domain))"));
  return {};
}

// Columns added since the first version; an old row's last change is the
// latest of its review, confirmation and proposal times.
DbResult<void> upgrade(Connection& conn) {
  (void)conn.exec("ALTER TABLE facts ADD COLUMN dispute_group TEXT");
  (void)conn.exec("ALTER TABLE facts ADD COLUMN updated_at TEXT");
  (void)conn.exec(
      "UPDATE facts SET updated_at = CASE WHEN MAX(COALESCE(reviewed_at, ''), COALESCE(confirmed_at, ''), "
      "COALESCE(proposed_at, '')) = '' THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now') ELSE "
      "MAX(COALESCE(reviewed_at, ''), COALESCE(confirmed_at, ''), COALESCE(proposed_at, '')) END "
      "WHERE updated_at IS NULL OR updated_at = ''");
  return {};
}

}  // namespace

const SchemaPart kFactsSchema{"facts", create, upgrade};

}  // namespace db
