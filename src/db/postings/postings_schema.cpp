/*
 * Creates the three tables behind job postings and offers them as one schema part, which
 * db/schema.cpp runs through kSchemaParts. IF NOT EXISTS leaves an existing table as it is, so a
 * column changed here does not reach a database that already has the table.
 */
#include "db/postings/postings_schema.hpp"

#include "util/expected.hpp"

namespace db {

namespace {

DbResult<void> create(Connection& conn) {
  VTRY_VOID(exec_schema(
      conn, "job_postings table",
      "CREATE TABLE IF NOT EXISTS job_postings (\n"
      "    id TEXT PRIMARY KEY,\n"
      "    company TEXT NOT NULL,\n"
      "    title TEXT NOT NULL,\n"
      "    url TEXT,\n"
      "    posting_text TEXT,\n"
      "    status TEXT NOT NULL DEFAULT 'saved' CHECK (status IN ('saved', 'applied', 'interviewing', 'offer', "
      "'rejected', 'withdrawn')),\n"
      "    notes TEXT,\n"
      "    created_by TEXT,\n"
      "    created_at DATETIME,\n"
      "    updated_at DATETIME,\n"
      "    applied_at DATETIME\n"
      ")"));
  // The pair key lets one file be linked to several postings but only once to each, and the upsert
  // in postings_sync.cpp conflicts on it. No foreign key ties a link to its posting, so code that
  // deletes a posting must delete its links too.
  VTRY_VOID(exec_schema(conn, "posting_documents table",
                        "CREATE TABLE IF NOT EXISTS posting_documents (\n"
                        "    posting_id TEXT NOT NULL,\n"
                        "    file_path TEXT NOT NULL,\n"
                        "    doc_type TEXT,\n"
                        "    fact_refs TEXT NOT NULL DEFAULT '[]',\n"
                        "    linked_at DATETIME,\n"
                        "    PRIMARY KEY (posting_id, file_path)\n"
                        ")"));
  VTRY_VOID(exec_schema(
      conn, "posting_tombstones table",
      "CREATE TABLE IF NOT EXISTS posting_tombstones (posting_id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL)"));
  return {};
}

}  // namespace

const SchemaPart kPostingsSchema{"postings", create, nullptr};

}  // namespace db
