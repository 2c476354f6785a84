/*
 * Creates the tables for job postings, their document links and the tombstones of deleted
 * postings, and empties the first two on request. Creation can be repeated, but a table that
 * already exists keeps its old columns, whatever the statements here say.
 */
#include "db/postings.hpp"

namespace db::postings {

DbResult<void> ensure_tables(Connection& conn) {
  // The CHECK list has to agree with the statuses the postings code accepts; a status missing here
  // would make the insert fail.
  if (auto rc = conn.exec(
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
          ")");
      !rc) {
    return std::unexpected(DbError::schema("job_postings table", rc.error()));
  }
  // The pair is the primary key, so a file is linked at most once per posting but may belong to
  // several postings.
  if (auto rc = conn.exec(
          "CREATE TABLE IF NOT EXISTS posting_documents (\n"
          "    posting_id TEXT NOT NULL,\n"
          "    file_path TEXT NOT NULL,\n"
          "    doc_type TEXT,\n"
          "    fact_refs TEXT NOT NULL DEFAULT '[]',\n"
          "    linked_at DATETIME,\n"
          "    PRIMARY KEY (posting_id, file_path)\n"
          ")");
      !rc) {
    return std::unexpected(DbError::schema("posting_documents table", rc.error()));
  }
  if (auto rc = conn.exec(
          "CREATE TABLE IF NOT EXISTS posting_tombstones (posting_id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL)");
      !rc) {
    return std::unexpected(DbError::schema("posting_tombstones table", rc.error()));
  }
  return {};
}

// No foreign key ties links to postings, so both tables are cleared explicitly. Tombstones stay.
DbResult<void> delete_all(Connection& conn) {
  if (auto rc = conn.exec("DELETE FROM posting_documents"); !rc) return std::unexpected(DbError::query(rc.error()));
  if (auto rc = conn.exec("DELETE FROM job_postings"); !rc) return std::unexpected(DbError::query(rc.error()));
  return {};
}

}  // namespace db::postings
