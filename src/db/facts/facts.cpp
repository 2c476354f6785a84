#include "db/facts/facts.hpp"

#include "util/time.hpp"

namespace db::facts {

DbResult<void> ensure_facts_schema(Connection& conn) {
  if (auto rc = conn.exec(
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
          ")");
      !rc) {
    return std::unexpected(DbError::schema("facts table", rc.error()));
  }
  (void)conn.exec("ALTER TABLE facts ADD COLUMN dispute_group TEXT");
  (void)conn.exec("ALTER TABLE facts ADD COLUMN updated_at TEXT");
  (void)conn.exec(
      "UPDATE facts SET updated_at = CASE WHEN MAX(COALESCE(reviewed_at, ''), COALESCE(confirmed_at, ''), "
      "COALESCE(proposed_at, '')) = '' THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now') ELSE "
      "MAX(COALESCE(reviewed_at, ''), COALESCE(confirmed_at, ''), COALESCE(proposed_at, '')) END "
      "WHERE updated_at IS NULL OR updated_at = ''");
  if (auto rc = conn.exec(
          "CREATE TABLE IF NOT EXISTS fact_tombstones (fact_id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL)");
      !rc) {
    return std::unexpected(DbError::schema("fact_tombstones table", rc.error()));
  }
  if (auto rc = conn.exec("CREATE INDEX IF NOT EXISTS idx_facts_domain_status ON facts(domain, status)"); !rc) {
    return std::unexpected(DbError::schema("facts index", rc.error()));
  }
  if (auto rc = conn.exec(
          "CREATE TABLE IF NOT EXISTS agent_fact_domains (agent_id TEXT NOT NULL, domain TEXT NOT NULL, PRIMARY KEY "
          "(agent_id, domain))");
      !rc) {
    return std::unexpected(DbError::schema("agent_fact_domains table", rc.error()));
  }
  return {};
}

std::string now_timestamp() { return util::now_utc_millis_z(); }

}  // namespace db::facts
