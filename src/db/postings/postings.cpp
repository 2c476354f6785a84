#include "db/postings/postings.hpp"

#include <vector>

#include "db/core/connection.hpp"
#include "util/expected.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace db::postings {

DbResult<void> ensure_tables(Connection& conn) {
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

DbResult<void> delete_all(Connection& conn) {
  VTRY_VOID(conn.exec("DELETE FROM posting_documents"));
  VTRY_VOID(conn.exec("DELETE FROM job_postings"));
  return {};
}

void forget_file(const std::string& db_path, std::string_view file_path) {
  auto conn = open_connection(db_path);
  if (!conn) return;
  const std::string key = util::normalize_path(file_path);
  auto select = conn->prepare("SELECT DISTINCT posting_id FROM posting_documents WHERE file_path = ?");
  if (!select) return;
  std::vector<std::string> ids;
  if (select->bind(1, key)) {
    while (true) {
      auto row = select->step();
      if (!row) {
        ids.clear();
        break;
      }
      if (!*row) break;
      if (auto id = select->column_optional_text(0)) ids.push_back(std::move(*id));
    }
  }
  if (auto del = conn->prepare("DELETE FROM posting_documents WHERE file_path = ?"); del && del->bind(1, key)) {
    (void)del->run();
  }
  const std::string now = util::now_rfc3339_utc();
  for (const auto& id : ids) {
    auto update = conn->prepare("UPDATE job_postings SET updated_at = ? WHERE id = ?");
    if (update && update->bind_all(now, id)) (void)update->run();
  }
}

}  // namespace db::postings
