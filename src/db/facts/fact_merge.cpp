/*
 * Merges a peer device's facts and deletions into the local database, and supplies the local rows
 * and tombstones that the merge compares. merge_peer_facts loads the local state, takes the peer's
 * rows, then its tombstones, and last clears parent links that lead nowhere. The later updated_at
 * wins. The losing version is kept as a separate, disputed fact when the content differs and
 * either side was confirmed. Facts are written through upsert_fact_row, which also removes the
 * id's tombstone, so a fact that comes back no longer counts as deleted.
 */
#include "db/facts/fact_merge.hpp"

#include <limits>

#include "db/core/datetime.hpp"
#include "db/core/store_support.hpp"
#include "db/facts/fact_review.hpp"
#include "db/facts/facts.hpp"
#include "util/uuid.hpp"

namespace db::facts {

using util::Json;

namespace {

// RFC 4122 name space for ISO OIDs.
constexpr std::string_view kOidNamespace = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

// The fallback also covers a member that is null or not text.
std::string text_member(const Json& row, const char* key, std::string fallback = {}) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<std::string> optional_text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing, non-integer or too large version counts as 1, so a malformed row can still be
// compared.
std::int64_t version_of(const Json& row) {
  auto it = row.find("version");
  if (it == row.end()) return 1;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return 1;
}

// Unlike text_member, a member that is present but null is returned as null, not as the fallback.
Json json_member(const Json& row, const char* key, Json fallback) {
  auto it = row.find(key);
  return it == row.end() ? fallback : *it;
}

// Normalised so that two times can be compared as plain strings.
std::string time_of(const Json& row, const char* key) { return normalize_timestamp(text_member(row, key)); }

// The ids a merge gives a dispute and the copy of a losing version.
std::string merge_dispute_group_id(const std::string& fact_id) {
  // A version 5 UUID depends only on its name, so both devices derive the same group for the same
  // fact without exchanging it.
  return "dispute-" + util::uuid_v5(kOidNamespace, "dispute:" + fact_id).value_or("");
}

// Built from the fact, the losing device and the losing time, so merging the same loser again
// updates its copy instead of adding another.
std::string merge_copy_id(const std::string& fact_id, const std::string& losing_device_id,
                          const std::string& losing_updated_at) {
  return "fact-" +
         util::uuid_v5(kOidNamespace, fact_id + ":" + losing_device_id + ":" + losing_updated_at).value_or("");
}

}  // namespace

DbResult<std::vector<Json>> fact_rows_for_sync(const std::string& db_path) {
  auto conn = VTRY(open_db(db_path));
  std::vector<Json> rows;
  for (const auto& fact : VTRY(query_fact_rows(conn))) rows.push_back(fact_provenance(conn, fact));
  return rows;
}

DbResult<std::vector<Json>> load_fact_tombstones(const std::string& db_path) {
  auto conn = VTRY(open_db(db_path));
  auto stmt = VTRY(conn.prepare("SELECT fact_id, deleted_at FROM fact_tombstones"));
  std::vector<Json> out;
  while (VTRY(stmt.step())) {
    if (stmt.column_type(0) != 3 || stmt.column_type(1) != 3) {
      // Fails the whole load instead of skipping the row. Without its tombstone, a deleted fact
      // would look new to the merge and be inserted again.
      return std::unexpected(DbError::query("unreadable fact tombstone row"));
    }
    out.push_back({{"fact_id", stmt.column_text(0)}, {"deleted_at", stmt.column_text(1)}});
  }
  return out;
}

DbResult<void> save_fact_tombstone(const std::string& db_path, const std::string& fact_id,
                                   const std::string& deleted_at) {
  auto conn = VTRY(open_db(db_path));
  return save_fact_tombstone(conn, fact_id, deleted_at);
}

// Writes the whole row: a member the JSON lacks is replaced by its default or by nothing, and the
// old stored value is not kept. Only a missing id is refused outright.
DbResult<void> upsert_fact_row(const std::string& db_path, const Json& row) {
  auto conn = VTRY(open_db(db_path));
  const auto id = optional_text(row, "id");
  if (!id) return std::unexpected(DbError::query("synced fact missing id"));
  const std::string fields = VTRY(json_column_text(json_member(row, "fields", Json::object())));
  const std::string tags = VTRY(json_column_text(json_member(row, "tags", Json::array())));
  const std::string sources = VTRY(json_column_text(json_member(row, "sources", Json::array())));
  const auto updated = optional_text(row, "updated_at");
  const std::string domain = text_member(row, "domain", "career");
  const std::string kind = text_member(row, "kind", "fact");
  const std::string statement = text_member(row, "statement");
  // The values follow the numbered placeholders in order, so a new column needs its place in the
  // column list, the update list and the arguments. The sort key is computed here from the stored
  // domain, kind and statement, never taken from the row.
  VTRY_VOID(run(
      conn,
      "INSERT INTO facts (id, domain, kind, statement, fields, tags, sources, status, version, parent_id, "
      "dispute_group, proposed_by, proposed_at, confirmed_by, confirmed_at, reviewed_by, reviewed_at, updated_at, "
      "sort_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) ON "
      "CONFLICT(id) DO "
      "UPDATE SET domain = excluded.domain, kind = excluded.kind, statement = excluded.statement, fields = "
      "excluded.fields, tags = excluded.tags, sources = excluded.sources, status = excluded.status, version = "
      "excluded.version, parent_id = excluded.parent_id, dispute_group = excluded.dispute_group, proposed_by = "
      "excluded.proposed_by, proposed_at = excluded.proposed_at, confirmed_by = excluded.confirmed_by, confirmed_at "
      "= excluded.confirmed_at, reviewed_by = excluded.reviewed_by, reviewed_at = excluded.reviewed_at, updated_at = "
      "excluded.updated_at, sort_key = excluded.sort_key",
      *id, domain, kind, statement,
      fields, tags, sources, text_member(row, "status", "inferred"), version_of(row), optional_text(row, "parent_id"),
      optional_text(row, "dispute_group"), optional_text(row, "proposed_by"), optional_text(row, "proposed_at"),
      optional_text(row, "confirmed_by"), optional_text(row, "confirmed_at"), optional_text(row, "reviewed_by"),
      optional_text(row, "reviewed_at"), updated ? normalize_timestamp(*updated) : now_timestamp(),
      fact_sort_key(domain, kind, statement)));
  // A tombstone left behind would send this id down the deleted branch at the next merge, although
  // the fact exists.
  VTRY_VOID(run(conn, "DELETE FROM fact_tombstones WHERE fact_id = ?", *id));
  return {};
}

namespace {

std::unordered_map<std::string, std::string> index_fact_tombstones(const std::vector<Json>& tombstones) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& t : tombstones) {
    const auto id = optional_text(t, "fact_id");
    const auto at = optional_text(t, "deleted_at");
    // Entries without both texts are skipped, and the last one wins for a repeated id. The times
    // stay as stored; the merge normalises them when it compares.
    if (id && at) out[*id] = *at;
  }
  return out;
}

}  // namespace

DbResult<FactMergeResult> merge_peer_facts(const std::string& db_path, const std::string& peer_device_id,
                                           const std::string& own_device_id, const std::vector<Json>& peer_rows,
                                           const std::vector<Json>& peer_tombstones) {
  // Both maps are taken before anything is written and are not refreshed, so later steps compare
  // with the state before the merge.
  const auto local_rows = db::index_rows_by_id(VTRY(fact_rows_for_sync(db_path)));
  const auto local_tombstones = index_fact_tombstones(VTRY(load_fact_tombstones(db_path)));
  FactMergeResult result;

  for (const auto& peer : peer_rows) {
    const auto id = optional_text(peer, "id");
    if (!id) continue;
    const std::string peer_time = time_of(peer, "updated_at");
    if (auto tomb = local_tombstones.find(*id); tomb != local_tombstones.end()) {
      // The peer's edit must be strictly later than the deletion. At equal times the fact stays
      // deleted.
      if (peer_time > normalize_timestamp(tomb->second)) {
        VTRY_VOID(upsert_fact_row(db_path, peer));
        ++result.facts_inserted;
      }
      continue;
    }
    auto found = local_rows.find(*id);
    if (found == local_rows.end()) {
      VTRY_VOID(upsert_fact_row(db_path, peer));
      ++result.facts_inserted;
      continue;
    }
    const Json& local = found->second;
    const std::string local_time = time_of(local, "updated_at");
    // Normalised first, so that two spellings of the same time do not pass for a difference.
    const Json local_norm = normalize_record_timestamps(local);
    const Json peer_norm = normalize_record_timestamps(peer);
    if (peer_time == local_time && json_equal_ignoring_order(local_norm, peer_norm)) continue;

    // On a tie the smaller device id wins, so both sides choose the same version. Between "a" and
    // "b", device b sees a smaller peer and takes its row, while device a keeps its own.
    const bool peer_wins = peer_time > local_time || (peer_time == local_time && peer_device_id < own_device_id);
    const Json& winner = peer_wins ? peer : local;
    const Json& loser = peer_wins ? local : peer;
    // Only the statement and the fields count as content. A difference in tags, domain or status
    // alone raises no conflict.
    const bool content_differs =
        text_member(winner, "statement") != text_member(loser, "statement") ||
        !json_equal_ignoring_order(json_member(winner, "fields", Json::object()),
                                   json_member(loser, "fields", Json::object()));
    const std::int64_t winner_version = version_of(winner), loser_version = version_of(loser);
    // The result is never below either version, and goes one higher when the content differs and
    // the winner was not ahead. Winner 3 against loser 5 gives 6, or 5 with equal content; winner
    // 5 against loser 3 stays 5.
    const std::int64_t merged_version =
        std::max(winner_version, loser_version) + (winner_version <= loser_version && content_differs ? 1 : 0);
    // Only the details are capped; the conflict counters go on counting.
    if (content_differs && result.conflict_details.size() < kMaxConflictDetails) {
      result.conflict_details.push_back({"fact", *id, db::differing_fields(local_norm, peer_norm),
                                         peer_wins ? "peer" : "this device", peer_wins});
    }
    const std::string winner_status = text_member(winner, "status", "inferred");
    const std::string loser_status = text_member(loser, "status", "inferred");
    if (content_differs && (winner_status == kStatusConfirmed || loser_status == kStatusConfirmed)) {
      ++result.fact_conflicts;
      ++result.disputes_created;
      // A winner already in a dispute keeps its group, so the copy joins that dispute instead of
      // starting a second one.
      const std::string group = text_member(winner, "dispute_group").empty() ? merge_dispute_group_id(*id)
                                                                             : text_member(winner, "dispute_group");
      const std::string loser_time = time_of(loser, "updated_at");
      Json copy = loser;
      // The copy carries the losing side's device id: this device's when the peer wins, the peer's
      // otherwise.
      copy["id"] = merge_copy_id(*id, peer_wins ? own_device_id : peer_device_id, loser_time);
      copy["status"] = kStatusInferred;
      copy["version"] = 1;
      copy["dispute_group"] = group;
      copy["proposed_by"] = "device-sync";
      copy["proposed_at"] = now_timestamp();
      copy["updated_at"] = loser_time;
      // The copy is a new inferred fact at version 1, so it must not carry the confirmation or
      // review of the version it came from.
      for (const char* key : {"confirmed_by", "confirmed_at", "reviewed_by", "reviewed_at"}) copy[key] = nullptr;
      VTRY_VOID(upsert_fact_row(db_path, copy));
      // The row that records the new dispute carries the merge's own time,
      // so it also wins when the other device pulls it back.
      Json kept = winner;
      kept["dispute_group"] = group;
      kept["version"] = merged_version;
      kept["updated_at"] = now_timestamp();
      VTRY_VOID(upsert_fact_row(db_path, kept));
      if (peer_wins) ++result.facts_updated;
      continue;
    }
    if (winner_status != loser_status) ++result.facts_status_changed;
    // Neither side was confirmed here, so differing content is counted as a conflict but the
    // losing text is not kept as a fact.
    if (content_differs) ++result.fact_conflicts;
    if (peer_wins) {
      Json row = peer;
      row["version"] = merged_version;
      VTRY_VOID(upsert_fact_row(db_path, row));
      ++result.facts_updated;
    } else if (version_of(local) < merged_version) {
      Json row = local;
      row["version"] = merged_version;
      VTRY_VOID(upsert_fact_row(db_path, row));
    }
  }

  // Runs after the rows, and looks each id up in the maps loaded at the start.
  for (const auto& tomb : peer_tombstones) {
    const auto id = optional_text(tomb, "fact_id");
    if (!id) continue;
    const std::string deleted_at = time_of(tomb, "deleted_at");
    if (local_tombstones.contains(*id)) {
      VTRY_VOID(save_fact_tombstone(db_path, *id, deleted_at));
    } else if (auto found = local_rows.find(*id); found != local_rows.end()) {
      // A local edit at or after the deletion keeps the fact, and then no tombstone is stored for
      // it.
      if (deleted_at > time_of(found->second, "updated_at")) {
        auto conn = VTRY(open_db(db_path));
        // Children are detached before their parent goes. Their new updated_at makes the change
        // count as the later edit when the other device merges.
        VTRY_VOID(run(conn, "UPDATE facts SET parent_id = NULL, updated_at = ? WHERE parent_id = ?", now_timestamp(), *id));
        VTRY_VOID(run(conn, "DELETE FROM facts WHERE id = ?", *id));
        VTRY_VOID(save_fact_tombstone(conn, *id, deleted_at));
        ++result.facts_deleted;
      }
    } else {
      // The id is unknown here, but the deletion is still recorded, so an older copy arriving from
      // another device later is not inserted.
      VTRY_VOID(save_fact_tombstone(db_path, *id, deleted_at));
    }
  }

  auto conn = VTRY(open_db(db_path));
  // Waits until both loops are done, because a child can come before its parent in the peer's rows
  // and a check on each row would cut a good link. What remains are links to facts this device
  // does not have.
  VTRY_VOID(run(conn,
                "UPDATE facts SET parent_id = NULL, updated_at = ? WHERE parent_id IS NOT NULL AND parent_id NOT IN "
                "(SELECT id FROM facts)",
                now_timestamp()));
  return result;
}

// Removes tombstones older than 30 days and answers how many. The comparison is on text, so
// deleted_at must be stored in the form SQLite's datetime returns. Once a tombstone is gone, a
// peer row with that id counts as new.
DbResult<std::uint64_t> purge_fact_tombstones(const std::string& db_path) {
  auto conn = VTRY(open_db(db_path));
  VTRY_VOID(run(conn, "DELETE FROM fact_tombstones WHERE deleted_at < datetime('now', ?)", std::string("-30 days")));
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace db::facts
