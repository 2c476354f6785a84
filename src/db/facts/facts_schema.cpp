/*
 * Creates and updates the tables behind the facts store, with triggers that adjust the per-group
 * counts as facts are written. The create step adds only what is absent, so an older facts table
 * keeps its shape until upgrade adds the columns. That is why upgrade has a fixed order: columns,
 * indexes over them, page keys found through one of those indexes, then the counts. Its last
 * statement fills empty updated_at values and ignores the result, so a failure there does not fail
 * the step.
 */
#include "db/facts/facts_schema.hpp"

#include "db/core/store_support.hpp"
#include "db/facts/facts.hpp"
#include "util/expected.hpp"

namespace db {

namespace {

// The CHECK list repeats the kStatus constants, so a new status must be added in both places, and
// IF NOT EXISTS leaves the constraint of an existing table as it was. A new column belongs here
// for new databases and in upgrade for old ones.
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
                        "    updated_at TEXT,\n"
                        "    sort_key TEXT\n"
                        ")"));
  // Kept apart from facts, so the record of a deletion can outlive the row; the primary key allows
  // one tombstone for each fact.
  VTRY_VOID(
      exec_schema(conn, "fact_tombstones table",
                  "CREATE TABLE IF NOT EXISTS fact_tombstones (fact_id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL)"));
  VTRY_VOID(
      exec_schema(conn, "facts index", "CREATE INDEX IF NOT EXISTS idx_facts_domain_status ON facts(domain, status)"));
  // How many facts each status, domain and kind has, kept by triggers: the
  // agents' page finds where a deep offset falls without walking the rows
  // before it.
  VTRY_VOID(exec_schema(conn, "fact_page_counts table",
                        "CREATE TABLE IF NOT EXISTS fact_page_counts (status TEXT NOT NULL, domain TEXT NOT NULL, kind "
                        "TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (status, domain, kind))"));
  // An update takes the fact out of its old group before adding it to the new one. Groups that
  // reach 0 are deleted, so no empty group stays in the table. If a statement sets status to the
  // value it already had and the group holds 1 fact, the count goes to 0, the row is deleted, and
  // the insert brings it back with 1. The update trigger names its three columns, so writing
  // sort_key or updated_at leaves the counts alone.
  VTRY_VOID(exec_schema(
      conn, "fact_page_counts triggers",
      "CREATE TRIGGER IF NOT EXISTS facts_count_ai AFTER INSERT ON facts BEGIN\n"
      "  INSERT INTO fact_page_counts (status, domain, kind, n) VALUES (NEW.status, NEW.domain, NEW.kind, 1)\n"
      "    ON CONFLICT (status, domain, kind) DO UPDATE SET n = n + 1;\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS facts_count_ad AFTER DELETE ON facts BEGIN\n"
      "  UPDATE fact_page_counts SET n = n - 1 WHERE status = OLD.status AND domain = OLD.domain AND kind = OLD.kind;\n"
      "  DELETE FROM fact_page_counts WHERE status = OLD.status AND domain = OLD.domain AND kind = OLD.kind AND n <= 0;\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS facts_count_au AFTER UPDATE OF status, domain, kind ON facts BEGIN\n"
      "  UPDATE fact_page_counts SET n = n - 1 WHERE status = OLD.status AND domain = OLD.domain AND kind = OLD.kind;\n"
      "  DELETE FROM fact_page_counts WHERE status = OLD.status AND domain = OLD.domain AND kind = OLD.kind AND n <= 0;\n"
      "  INSERT INTO fact_page_counts (status, domain, kind, n) VALUES (NEW.status, NEW.domain, NEW.kind, 1)\n"
      "    ON CONFLICT (status, domain, kind) DO UPDATE SET n = n + 1;\n"
      "END;"));
  // The combined key stores a grant once and also serves look-ups by agent_id alone.
  VTRY_VOID(exec_schema(
      conn, "agent_fact_domains table",
      "CREATE TABLE IF NOT EXISTS agent_fact_domains (agent_id TEXT NOT NULL, domain TEXT NOT NULL, PRIMARY KEY "
      "(agent_id, domain))"));
  return {};
}

// Columns added since the first version; an old row's last change is the
// latest of its review, confirmation and proposal times. The indexes on added
// columns come after the columns; rows from before the page key get theirs,
// and the counts are taken again when they no longer add up to the table.
DbResult<void> upgrade(Connection& conn) {
  // Adding a column that exists is an error in SQLite, and that is the usual case after the first
  // run, so failures are ignored. The new columns have no default: old rows hold NULL, which is
  // how the later steps find them.
  run_ignoring_failures(conn, {"ALTER TABLE facts ADD COLUMN dispute_group TEXT",
                               "ALTER TABLE facts ADD COLUMN updated_at TEXT",
                               "ALTER TABLE facts ADD COLUMN sort_key TEXT"});
  // The second and third indexes are partial: SQLite uses them only for queries whose WHERE clause
  // implies the index's own condition. The unkeyed index shrinks as rows get their keys, and
  // fill_fact_sort_keys asks for it by name, so renaming it here breaks that query.
  VTRY_VOID(exec_schema(conn, "facts page indexes",
                        "CREATE INDEX IF NOT EXISTS idx_facts_page ON facts(status, sort_key);\n"
                        "CREATE INDEX IF NOT EXISTS idx_facts_open_page ON facts(sort_key) WHERE status != 'rejected';\n"
                        "CREATE INDEX IF NOT EXISTS idx_facts_unkeyed ON facts(id) WHERE sort_key IS NULL;\n"
                        "CREATE INDEX IF NOT EXISTS idx_facts_dispute_group ON facts(dispute_group) WHERE "
                        "dispute_group IS NOT NULL"));
  if (auto rc = facts::fill_fact_sort_keys(conn); !rc) return std::unexpected(DbError::schema(rc.error().detail));
  // Compares totals and yields 1 or 0. With 3 facts and a newly made, empty counts table, 3 = 0
  // gives 0 and the counts are rebuilt. SUM over no rows is NULL, so COALESCE lets an empty store
  // compare as 0 = 0.
  auto in_step =
      query_int(conn, "SELECT (SELECT COUNT(*) FROM facts) = (SELECT COALESCE(SUM(n), 0) FROM fact_page_counts)");
  if (!in_step) return std::unexpected(DbError::schema("counting facts: " + in_step.error().detail));
  if (*in_step == 0) {
    // The old counts must go first: the insert has no conflict clause, so a group left behind
    // would violate the primary key.
    VTRY_VOID(exec_schema(conn, "fact_page_counts",
                          "DELETE FROM fact_page_counts;\n"
                          "INSERT INTO fact_page_counts (status, domain, kind, n) SELECT status, domain, kind, COUNT(*) "
                          "FROM facts GROUP BY status, domain, kind"));
  }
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
