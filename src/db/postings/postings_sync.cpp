/*
 * Moves job postings between paired devices: the export functions turn the tables into JSON, and
 * the merge works a peer's JSON back into them. The merge reads the local store through those same
 * export functions, so both sides are compared in one shape. It decides by comparing normalised
 * timestamps as text, with a tombstone's deleted_at weighed against a posting's updated_at.
 * Postings it accepts are written by apply_remote_posting, which opens a connection of its own.
 */
#include "db/postings/postings_sync.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "db/core/datetime.hpp"
#include "db/core/store_support.hpp"
#include "db/facts/facts.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace db::postings {

using util::Json;

namespace {

// The position is the column number in export_for_sync's SELECT, so the two lists must keep the
// same order and length.
constexpr const char* kPostingKeys[] = {"id",        "company", "title",      "url",        "posting_text", "status",
                                        "notes",     "created_by", "created_at", "updated_at", "applied_at"};

// The pointer leads into `row` itself, so it holds only while `row` lives unchanged. A row that is
// no object, a missing key and a value that is not text all give null.
const std::string* text_of(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> optional_text_of(const Json& row, const char* key) {
  const auto* t = text_of(row, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// A merge time: normalised, a missing or non-text value the empty text.
std::string time_of(const Json& row, const char* key) {
  const auto* t = text_of(row, key);
  return t ? normalize_timestamp(*t) : std::string();
}

// Two kinds of nothing are kept apart here: JSON null is a NULL the column may hold, while nullopt
// means the value is unusable and the caller leaves the whole row out.
std::optional<Json> column_json(const Statement& row, int col, bool required) {
  const int type = row.column_type(col);
  if (type == kSqlText) return Json(row.column_text(col));
  if (type == kSqlNull && !required) return Json(nullptr);
  return std::nullopt;
}

// Documents keep their input order within a posting, which same_documents depends on. One without
// a text posting_id belongs to no posting and is dropped.
std::map<std::string, std::vector<Json>> group_by_posting(const std::vector<Json>& documents) {
  std::map<std::string, std::vector<Json>> out;
  for (const auto& d : documents) {
    if (const auto* id = text_of(d, "posting_id")) out[*id].push_back(d);
  }
  return out;
}

// Compares position by position, so the same links in another order count as different. The
// export's ordering by posting id and file path gives the local lists a fixed order.
bool same_documents(const std::vector<Json>& a, const std::vector<Json>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!util::json_equal(a[i], b[i])) return false;
  return true;
}

// Takes an open connection so that the merge can record a deletion on the one it has just deleted
// the posting with.
DbResult<void> store_tombstone(Connection& conn, std::string_view id, std::string_view deleted_at) {
  VTRY(run(conn,
           "INSERT INTO posting_tombstones (posting_id, deleted_at) VALUES (?, ?) ON CONFLICT(posting_id) DO UPDATE SET "
           "deleted_at = excluded.deleted_at",
           id, deleted_at));
  return {};
}

}  // namespace

DbResult<std::pair<std::vector<Json>, std::vector<Json>>> export_for_sync(const std::string& db_path,
                                                                          const std::string& vault_root) {
  auto conn = VTRY(open_store(db_path));
  std::vector<Json> postings;
  {
    auto stmt = VTRY(conn.prepare(
        "SELECT id, company, title, url, posting_text, status, notes, created_by, created_at, updated_at, applied_at "
        "FROM job_postings ORDER BY id"));
    while (true) {
      auto has_row = stmt.step();
      // A failing step ends the loop just as the last row does, and what was read so far is
      // returned.
      if (!has_row || !*has_row) break;
      Json posting = Json::object();
      bool readable = true;
      for (int col = 0; col < 11 && readable; ++col) {
        // These are id, company, title and status: the key and the columns declared NOT NULL. A
        // NULL in one of them drops the posting, while a NULL url, for example, is exported as
        // null.
        const bool required = col == 0 || col == 1 || col == 2 || col == 5;
        auto value = column_json(stmt, col, required);
        if (!value) readable = false;
        else posting[kPostingKeys[col]] = std::move(*value);
      }
      if (readable) postings.push_back(std::move(posting));
    }
  }
  std::vector<Json> documents;
  {
    auto stmt = VTRY(conn.prepare(
        "SELECT posting_id, file_path, doc_type, fact_refs, linked_at FROM posting_documents ORDER BY posting_id, "
        "file_path"));
    while (true) {
      auto has_row = stmt.step();
      if (!has_row || !*has_row) break;
      auto posting_id = column_json(stmt, 0, true);
      auto file_path = column_json(stmt, 1, true);
      auto doc_type = column_json(stmt, 2, false);
      auto linked_at = column_json(stmt, 4, false);
      // A NULL doc_type or linked_at passes this test, since column_json gives a JSON null for it
      // and not nullopt.
      if (!posting_id || !file_path || !doc_type || !linked_at) continue;
      const std::string path = file_path->get<std::string>();
      const std::string relative = util::relative_or_slashed(vault_root, path);
      // References that are not text or do not parse become an empty list, and the link itself is
      // still exported.
      Json refs = Json::array();
      if (stmt.column_type(3) == kSqlText) {
        if (auto parsed = util::parse_json(stmt.column_text(3))) refs = std::move(*parsed);
      }
      Json doc = Json::object();
      doc["posting_id"] = std::move(*posting_id);
      doc["relative_path"] = relative;
      doc["doc_type"] = std::move(*doc_type);
      doc["fact_refs"] = std::move(refs);
      doc["linked_at"] = std::move(*linked_at);
      documents.push_back(std::move(doc));
    }
  }
  return std::pair{std::move(postings), std::move(documents)};
}

DbResult<std::vector<Json>> list_tombstones(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("SELECT posting_id, deleted_at FROM posting_tombstones ORDER BY deleted_at ASC"));
  std::vector<Json> out;
  while (true) {
    auto has_row = stmt.step();
    if (!has_row || !*has_row) break;
    if (stmt.column_type(0) != kSqlText || stmt.column_type(1) != kSqlText) continue;
    Json row = Json::object();
    row["posting_id"] = stmt.column_text(0);
    row["deleted_at"] = stmt.column_text(1);
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// The given time replaces a stored one, earlier or later.
DbResult<void> upsert_tombstone(const std::string& db_path, std::string_view posting_id, std::string_view deleted_at) {
  auto conn = VTRY(open_store(db_path));
  return store_tombstone(conn, posting_id, deleted_at);
}

}  // namespace

DbResult<void> apply_remote_posting(const std::string& db_path, const std::string& vault_root, const Json& posting,
                                    const std::vector<Json>& documents) {
  auto conn = VTRY(open_store(db_path));
  const auto* id = text_of(posting, "id");
  if (!id) return std::unexpected(DbError::query("missing posting id"));
  // A posting without updated_at is stored with the present time. Missing company and title become
  // empty text and a missing status becomes 'saved', because those columns are NOT NULL. A status
  // outside the table's CHECK list makes the insert fail.
  const auto* updated = text_of(posting, "updated_at");
  VTRY(run(conn,
           "INSERT INTO job_postings (id, company, title, url, posting_text, status, notes, created_by, created_at, "
           "updated_at, applied_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(id) DO UPDATE SET "
           "company = excluded.company, title = excluded.title, url = excluded.url, posting_text = "
           "excluded.posting_text, status = excluded.status, notes = excluded.notes, created_by = excluded.created_by, "
           "created_at = excluded.created_at, updated_at = excluded.updated_at, applied_at = excluded.applied_at",
           *id, optional_text_of(posting, "company").value_or(""), optional_text_of(posting, "title").value_or(""),
           optional_text_of(posting, "url"), optional_text_of(posting, "posting_text"),
           optional_text_of(posting, "status").value_or("saved"), optional_text_of(posting, "notes"),
           optional_text_of(posting, "created_by"), optional_text_of(posting, "created_at"),
           updated ? normalize_timestamp(*updated) : util::now_utc_millis_z(),
           optional_text_of(posting, "applied_at")));
  // Clearing the links first makes the peer's list a full replacement: a link the peer no longer
  // has disappears, and an empty `documents` leaves the posting without links.
  VTRY(run(conn, "DELETE FROM posting_documents WHERE posting_id = ?", *id));
  for (const auto& doc : documents) {
    const auto* relative = text_of(doc, "relative_path");
    if (!relative) continue;
    // Documents arrive through document sync, so the file need not exist yet;
    // a path that would land outside the vault is never linked.
    auto resolved = util::resolve_relative_path(vault_root, *relative);
    if (!resolved) continue;
    // text_of found a value in `doc` above, so it is an object and can be searched. Without
    // fact_refs the text equals the column's default, an empty list.
    std::string refs = "[]";
    if (auto it = doc.find("fact_refs"); it != doc.end()) refs = util::dump_json(*it);
    // Two relative paths can normalise to the same file path; the later document then overwrites
    // the earlier one where a plain insert would fail on the key.
    VTRY(run(conn,
             "INSERT INTO posting_documents (posting_id, file_path, doc_type, fact_refs, linked_at) VALUES (?, ?, ?, ?, "
             "?) ON CONFLICT(posting_id, file_path) DO UPDATE SET doc_type = excluded.doc_type, fact_refs = "
             "excluded.fact_refs, linked_at = excluded.linked_at",
             *id, util::normalize_path(resolved->string()), optional_text_of(doc, "doc_type"), refs,
             optional_text_of(doc, "linked_at")));
  }
  // The merge looks at tombstones before local rows, so one left behind would make it treat this
  // live posting as deleted the next time.
  VTRY(run(conn, "DELETE FROM posting_tombstones WHERE posting_id = ?", *id));
  return {};
}

// Works in two passes, the peer's postings and then its tombstones. Both judge against the local
// rows and tombstones read at the start, which are not refreshed as the passes write. An error
// from a write ends the merge and is returned in place of the counts.
DbResult<PostingsMergeStats> merge_remote_postings(const std::string& db_path, const std::string& vault_root,
                                                   const std::string& peer_device_id,
                                                   const std::string& own_device_id,
                                                   const std::vector<Json>& peer_postings,
                                                   const std::vector<Json>& peer_documents,
                                                   const std::vector<Json>& peer_tombstones) {
  auto [local_postings, local_documents] = VTRY(export_for_sync(db_path, vault_root));
  const auto local = db::index_rows_by_id(local_postings);
  const auto peer_docs_by_posting = group_by_posting(peer_documents);
  const auto local_docs_by_posting = group_by_posting(local_documents);
  const auto local_tombstones = db::collect_posting_tombstones(VTRY(list_tombstones(db_path)));
  // Static because docs_of returns a reference, which must stay valid for a posting that has no
  // documents.
  static const std::vector<Json> kNoDocuments;
  const auto docs_of = [](const std::map<std::string, std::vector<Json>>& by, const std::string& id)
      -> const std::vector<Json>& {
    auto it = by.find(id);
    return it == by.end() ? kNoDocuments : it->second;
  };

  PostingsMergeStats stats;
  for (const auto& posting : peer_postings) {
    const auto* id = text_of(posting, "id");
    if (!id) continue;
    // A missing updated_at gives the empty text, which is greater than no other text, so such a
    // posting can neither revive a deleted one nor be the later side against a local row.
    const std::string peer_time = time_of(posting, "updated_at");
    const auto& peer_docs = docs_of(peer_docs_by_posting, *id);
    // A posting deleted here comes back only when the peer changed it strictly after the deletion;
    // at an equal time it stays deleted. A revived posting counts as inserted. The `continue`
    // keeps the local row, if there is one, out of the decision.
    if (auto tomb = local_tombstones.find(*id); tomb != local_tombstones.end()) {
      if (peer_time > normalize_timestamp(tomb->second)) {
        VTRY_VOID(apply_remote_posting(db_path, vault_root, posting, peer_docs));
        ++stats.postings_inserted;
      }
      continue;
    }
    auto found = local.find(*id);
    if (found == local.end()) {
      VTRY_VOID(apply_remote_posting(db_path, vault_root, posting, peer_docs));
      ++stats.postings_inserted;
      continue;
    }
    const std::string local_time = time_of(found->second, "updated_at");
    // Both records pass through the same timestamp normalisation, so two spellings of one time
    // need not show up as a difference.
    const Json local_norm = facts::normalize_record_timestamps(found->second);
    const Json peer_norm = facts::normalize_record_timestamps(posting);
    const auto& local_docs = docs_of(local_docs_by_posting, *id);
    const bool records_equal = util::json_equal(local_norm, peer_norm);
    const bool documents_equal = same_documents(local_docs, peer_docs);
    if (local_time == peer_time && records_equal && documents_equal) continue;
    // The tie rule gives the same winner on both devices. With equal times and the ids "a1" and
    // "b2", device "b2" sees peer "a1" < "b2" and takes the peer's version, while device "a1" sees
    // "b2" < "a1" as false and keeps its own.
    const bool peer_wins = peer_time > local_time || (peer_time == local_time && peer_device_id < own_device_id);
    // Any difference in the record or its links counts as a conflict, a plain newer edit on one
    // side included, and it is counted whichever side wins.
    if (!records_equal || !documents_equal) {
      ++stats.posting_conflicts;
      auto differing = db::differing_fields(local_norm, peer_norm);
      auto documents = db::posting_differing_fields(local_docs, peer_docs);
      differing.insert(differing.end(), documents.begin(), documents.end());
      db::push_conflict_detail(stats.conflict_details,
                                        {"posting", *id, std::move(differing), peer_wins ? "peer" : "this device",
                                         peer_wins});
    }
    // When this device wins nothing is written here; the conflict above is the only trace.
    if (peer_wins) {
      VTRY_VOID(apply_remote_posting(db_path, vault_root, posting, peer_docs));
      ++stats.postings_updated;
    }
  }

  for (const auto& tomb : peer_tombstones) {
    const auto* id = text_of(tomb, "posting_id");
    if (!id) continue;
    const std::string deleted_at = time_of(tomb, "deleted_at");
    // The deletion is already known here, so just its time is taken over from the peer.
    if (local_tombstones.contains(*id)) {
      VTRY_VOID(upsert_tombstone(db_path, *id, deleted_at));
    } else if (auto found = local.find(*id); found != local.end()) {
      // Only a deletion strictly later than the last local change removes the posting. Deleted at
      // 10:00 and edited here at 10:05, it stays and the peer's tombstone is not stored.
      if (deleted_at > time_of(found->second, "updated_at")) {
        auto conn = VTRY(open_store(db_path));
        VTRY(run(conn, "DELETE FROM posting_documents WHERE posting_id = ?", *id));
        VTRY(run(conn, "DELETE FROM job_postings WHERE id = ?", *id));
        // Without this tombstone the next merge with a device that still has the posting would
        // find neither row nor deletion here and insert it again.
        VTRY_VOID(store_tombstone(conn, *id, deleted_at));
        ++stats.postings_deleted;
      }
    } else {
      // The posting is unknown here, yet the tombstone is worth keeping: an older copy arriving
      // later from another device is then refused instead of inserted.
      VTRY_VOID(upsert_tombstone(db_path, *id, deleted_at));
    }
  }
  return stats;
}

DbResult<std::uint64_t> purge_tombstones(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  // 2592000 seconds are 30 days of 86400. The cutoff is compared with deleted_at as text, so
  // stored times must sort in time order against this format. Once a tombstone is gone, a peer's
  // old copy of the posting counts as new again.
  const auto cutoff = util::format_rfc3339_utc(std::chrono::system_clock::now() - std::chrono::seconds(2592000));
  return static_cast<std::uint64_t>(VTRY(run(conn, "DELETE FROM posting_tombstones WHERE deleted_at < ?", cutoff)));
}

}  // namespace db::postings
