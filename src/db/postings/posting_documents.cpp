// The documents agents write for a posting, and the facts each one cites.
#include <fmt/format.h>

#include "db/agents/access_requests.hpp"
#include "util/paths.hpp"
#include "db/facts/fact_check.hpp"
#include "db/postings/postings.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace db::postings {

using util::Json;

namespace {


// A short lower-case type word; anything else is dropped, as if none was given.
std::optional<std::string> document_type(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  // Trimming and lower-casing come before the checks, so " Cover-Letter " becomes "cover-letter",
  // while "cover letter" is dropped for its inner space.
  std::string type = util::to_lower(util::trim(*given));
  if (type.empty() || type.size() > 40) return std::nullopt;
  for (char c : type) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return type;
}

// Moves the posting up in listings, which sort by updated_at. An id without a row changes nothing
// and still succeeds.
DbResult<void> touch_posting(Connection& conn, const std::string& id, const std::string& now) {
  auto stmt = VTRY(conn.prepare("UPDATE job_postings SET updated_at = ? WHERE id = ?"));
  VTRY_VOID(stmt.bind_all(now, id));
  VTRY_VOID(stmt.run());
  return {};
}

}  // namespace

DbResult<Json> link_document(const std::string& db_path, std::string_view posting_id_in, std::string_view file_path,
                             const std::optional<std::string>& doc_type, std::string_view document_text) {
  auto conn = VTRY(open_store(db_path));
  const std::string posting_id(util::trim(posting_id_in));
  // The links table has no foreign key, so this lookup is what keeps a link from being made to a
  // posting that does not exist.
  if (!VTRY(get_job_posting(conn, posting_id, WithText::No))) {
    return std::unexpected(DbError::query(fmt::format("no job posting with id '{}'", posting_id)));
  }
  const std::string file = util::normalize_path(file_path);
  Json refs = Json::array();
  for (const auto& ref : fact_check::cited_fact_refs(document_text)) refs.push_back(ref);
  const std::string now = util::now_rfc3339_utc();

  auto upsert = VTRY(conn.prepare(
      "INSERT INTO posting_documents (posting_id, file_path, doc_type, fact_refs, linked_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(posting_id, file_path) DO UPDATE SET doc_type = COALESCE(excluded.doc_type, doc_type), "
      "fact_refs = excluded.fact_refs, linked_at = excluded.linked_at"));
  // A missing or invalid type is bound as NULL, and the COALESCE in the upsert then keeps the
  // stored type. The citations have no such fallback: a text that cites nothing replaces them with
  // an empty array.
  VTRY_VOID(upsert.bind_all(posting_id, file, document_type(doc_type), util::dump_json(refs), now));
  VTRY_VOID(upsert.run());
  VTRY_VOID(touch_posting(conn, posting_id, now));

  Json out = Json::object();
  out["status"] = "linked";
  out["posting_id"] = posting_id;
  out["file"] = file;
  // The count has to be taken before refs is moved into the result on the next line.
  out["facts_cited"] = refs.size();
  out["fact_refs"] = std::move(refs);
  return out;
}

// Uses the same trimming and path normalisation as link_document, so that the key matches the
// stored one.
DbResult<void> unlink_document(const std::string& db_path, std::string_view posting_id_in,
                               std::string_view file_path) {
  auto conn = VTRY(open_store(db_path));
  const std::string posting_id(util::trim(posting_id_in));
  const std::string file = util::normalize_path(file_path);
  auto del = VTRY(conn.prepare("DELETE FROM posting_documents WHERE posting_id = ? AND file_path = ?"));
  VTRY_VOID(del.bind_all(posting_id, file));
  VTRY_VOID(del.run());
  // changes() reports on the latest write, so it must be read before touch_posting runs its own
  // UPDATE.
  if (conn.changes() == 0) return std::unexpected(DbError::query("that document is not linked to this posting"));
  return touch_posting(conn, posting_id, util::now_rfc3339_utc());
}

void forget_file(const std::string& db_path, std::string_view file_path) {
  auto conn = open_store(db_path);
  if (!conn) return;
  const std::string key = util::normalize_path(file_path);
  // The posting ids are collected before the delete, because afterwards nothing would show which
  // postings had the file.
  auto select = conn->prepare("SELECT DISTINCT posting_id FROM posting_documents WHERE file_path = ?");
  if (!select) return;
  std::vector<std::string> ids;
  if (select->bind(1, key)) {
    while (true) {
      auto row = select->step();
      if (!row) {
        // A list that was only partly read is thrown away, so no posting is marked as updated; the
        // delete below is still tried.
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
  // The postings share one timestamp, and a failure on one does not stop the others.
  for (const auto& id : ids) (void)touch_posting(*conn, id, now);
}

}  // namespace db::postings
