/*
 * Carries out the user's decisions on stored facts. A typical call trims the id, opens the store,
 * loads the fact, writes it and answers with JSON that holds the fact. Edits to the content go
 * through apply_fact_edits, which decides whether the version rises, and resolving a dispute
 * reuses the confirm path before it rejects the other versions. Every UPDATE of a fact sets
 * updated_at, and those that can change the domain, kind or statement also rewrite sort_key, which
 * is derived from them.
 */
#include "db/facts/fact_review.hpp"

#include "db/core/store_support.hpp"
#include "db/facts/fact_args.hpp"

namespace db::facts {

using util::Json;

namespace {

DbError no_fact(const std::string& id) { return DbError::query("no fact with id '" + id + "'"); }

DbResult<Fact> require_fact(Connection& conn, const std::string& id) {
  auto fact = VTRY(load_fact(conn, id));
  if (!fact) return std::unexpected(no_fact(id));
  // The explicit move matters: *fact is an lvalue inside the optional, so a plain return would
  // copy the whole fact.
  return std::move(*fact);
}

// For use after a successful write, where a missing row means it went away in between; hence an
// error text different from require_fact's.
DbResult<Fact> reload(Connection& conn, const std::string& id) {
  auto fact = VTRY(load_fact(conn, id));
  if (!fact) return std::unexpected(DbError::query("fact vanished after update"));
  return std::move(*fact);
}

// Edits: an object with optional "statement", "fields", "tags"; anything else
// (or nullptr) means no edits. Answers whether statement or fields changed and
// raises the version once when they did.
DbResult<bool> apply_fact_edits(Fact& fact, const Json* edits) {
  // Only the loaded copy is changed here. A bad value in any member ends the call with an error
  // before the caller has written anything.
  if (!edits || !edits->is_object()) return false;
  bool changed = false;
  if (const Json* s = member(*edits, "statement")) {
    std::string statement = VTRY(statement_arg(s));
    if (statement != fact.statement) {
      fact.statement = std::move(statement);
      changed = true;
    }
  }
  if (const Json* f = member(*edits, "fields")) {
    Json fields = VTRY(fields_arg(f));
    // Fields that differ only in order count as unchanged, so sending them back rearranged does
    // not raise the version.
    if (!json_equal_ignoring_order(fields, fact.fields)) {
      fact.fields = std::move(fields);
      changed = true;
    }
  }
  // New tags replace the old ones but are not a content change: an edit of tags alone is stored,
  // yet the version stays and content_changed is false.
  if (const Json* t = member(*edits, "tags")) fact.tags = VTRY(tags_arg(t));
  // A new statement and new fields in one call take version 3 to 4, not to 5.
  if (changed) ++fact.version;
  return changed;
}

}  // namespace

DbResult<Json> confirm_fact_with_conn(Connection& conn, const std::string& raw_id, const Json* edits,
                                      std::string_view actor, bool refuse_if_disputed) {
  const std::string id = trim_id(raw_id);
  Fact fact = VTRY(require_fact(conn, id));
  // A fact that is already confirmed passes even while disputed, so it can be confirmed again with
  // edits. resolve_dispute turns the whole test off, because there the user is choosing the
  // version.
  if (refuse_if_disputed && fact.disputed && fact.status != kStatusConfirmed) {
    return std::unexpected(DbError::query(
        "This fact is part of an unresolved dispute. Choose which version to keep (Disputes tab), or mark it as not "
        "a conflict."));
  }
  const bool changed = VTRY(apply_fact_edits(fact, edits));
  fact.status = kStatusConfirmed;
  const std::string now = now_timestamp();
  const std::string fields = VTRY(json_column_text(fact.fields));
  const std::string tags = VTRY(json_column_text(fact.tags));
  // The dispute group is not among the columns written, so confirming a fact does not take it out
  // of its dispute.
  VTRY(run(conn,
           "UPDATE facts SET statement = ?, fields = ?, tags = ?, status = ?, version = ?, confirmed_by = ?, "
           "confirmed_at = ?, updated_at = ?, sort_key = ? WHERE id = ?",
           fact.statement, fields, tags, fact.status, fact.version, std::string(actor), now, now,
           fact_sort_key(fact.domain, fact.kind, fact.statement), id));
  Json out = Json::object();
  out["status"] = "confirmed";
  out["content_changed"] = changed;
  out["fact"] = Json(fact);
  return out;
}

DbResult<Json> confirm_fact(const std::string& db_path, const std::string& id, const Json* edits,
                            std::string_view actor) {
  auto conn = VTRY(open_db(db_path));
  return confirm_fact_with_conn(conn, id, edits, actor, true);
}

// Status and confirmation are left alone: an inferred fact stays inferred and a confirmed one
// stays confirmed. Without edits the row is still written, with a new updated_at.
DbResult<Json> edit_fact(const std::string& db_path, const std::string& raw_id, const Json* edits) {
  const std::string id = trim_id(raw_id);
  auto conn = VTRY(open_db(db_path));
  Fact fact = VTRY(require_fact(conn, id));
  const bool changed = VTRY(apply_fact_edits(fact, edits));
  const std::string fields = VTRY(json_column_text(fact.fields));
  const std::string tags = VTRY(json_column_text(fact.tags));
  VTRY(run(conn,
           "UPDATE facts SET statement = ?, fields = ?, tags = ?, version = ?, updated_at = ?, sort_key = ? WHERE id = ?",
           fact.statement, fields, tags, fact.version, now_timestamp(),
           fact_sort_key(fact.domain, fact.kind, fact.statement), id));
  Json out = Json::object();
  out["status"] = "edited";
  out["content_changed"] = changed;
  out["fact"] = Json(fact);
  return out;
}

DbResult<Json> set_fact_status(const std::string& db_path, const std::string& raw_id, std::string_view status,
                               std::string_view actor) {
  const std::string id = trim_id(raw_id);
  auto conn = VTRY(open_db(db_path));
  const std::string now = now_timestamp();
  // The row count doubles as the existence test. SQLite counts matched rows even when the values
  // stay the same, so setting the same status twice is not mistaken for an unknown id.
  const int changed = VTRY(run(conn,
                               "UPDATE facts SET status = ?, reviewed_by = ?, reviewed_at = ?, updated_at = ? WHERE id = ?",
                               std::string(status), std::string(actor), now, now, id));
  if (changed == 0) return std::unexpected(no_fact(id));
  const Fact fact = VTRY(reload(conn, id));
  Json out = Json::object();
  out["status"] = std::string(status);
  out["fact"] = Json(fact);
  return out;
}

DbResult<void> save_fact_tombstone(Connection& conn, const std::string& fact_id, const std::string& deleted_at) {
  // Times are compared as text, so all callers must use one format whose text order is time order.
  // With 10:00 stored, 09:00 or 10:00 again changes nothing and 11:00 replaces it, so the order in
  // which deletions are recorded does not matter.
  VTRY(run(conn,
           "INSERT INTO fact_tombstones (fact_id, deleted_at) VALUES (?, ?) ON CONFLICT(fact_id) DO UPDATE SET "
           "deleted_at = excluded.deleted_at WHERE excluded.deleted_at > fact_tombstones.deleted_at",
           fact_id, deleted_at));
  return {};
}

DbResult<void> delete_fact(const std::string& db_path, const std::string& raw_id) {
  const std::string id = trim_id(raw_id);
  auto conn = VTRY(open_db(db_path));
  const std::string now = now_timestamp();
  // The delete goes first so that an unknown id ends the call before a child is detached or a
  // tombstone is written.
  if (VTRY(run(conn, "DELETE FROM facts WHERE id = ?", id)) == 0) return std::unexpected(no_fact(id));
  // Children outlive their parent and lose only the link to it.
  VTRY(run(conn, "UPDATE facts SET parent_id = NULL, updated_at = ? WHERE parent_id = ?", now, id));
  return save_fact_tombstone(conn, id, now);
}

DbResult<Json> recategorize_fact(const std::string& db_path, const std::string& raw_id,
                                 const std::optional<std::string>& domain, const std::optional<std::string>& kind) {
  const std::string id = trim_id(raw_id);
  auto conn = VTRY(open_db(db_path));
  Fact fact = VTRY(require_fact(conn, id));
  // A missing or blank value keeps the current one, so a caller can change the kind alone. Given
  // text passes the same identifier check as in a proposal.
  auto target = [&](const char* name, const std::optional<std::string>& given,
                    const std::string& current) -> DbResult<std::string> {
    if (!given || trim_id(*given).empty()) return current;
    const Json text = *given;
    return identifier_arg(name, &text);
  };
  const std::string to_domain = VTRY(target("domain", domain, fact.domain));
  const std::string to_kind = VTRY(target("kind", kind, fact.kind));
  // A move to where the fact already is writes nothing, so updated_at stays as it was.
  if (to_domain == fact.domain && to_kind == fact.kind) {
    Json out = Json::object();
    out["status"] = "unchanged";
    out["changed"] = false;
    out["fact"] = Json(fact);
    return out;
  }
  const std::string form = normalize_statement(fact.statement);
  // Applies the identity rule of proposals to the target place, so a move cannot create the
  // duplicate that propose_fact would refuse. A rejected twin blocks the move as well.
  for (const auto& [other, fields_text, sources_text] : VTRY(query_fact_summaries(conn))) {
    if (other.id == fact.id || other.domain != to_domain || other.kind != to_kind ||
        normalize_statement(other.statement) != form)
      continue;
    const char* state = other.status == kStatusConfirmed  ? "confirmed"
                        : other.status == kStatusRejected ? "rejected"
                                                          : "pending";
    return std::unexpected(DbError::query("An identical fact already exists under " + to_domain + "/" + to_kind +
                                          " (" + state + "). Delete or reject one of them instead of moving."));
  }
  const std::string now = now_timestamp();
  bool detached_parent = false, left_dispute = false;
  std::int64_t detached_children = 0;
  // Links and disputes are kept within one domain, so only a change of domain cuts them; a change
  // of kind alone leaves them in place.
  if (to_domain != fact.domain) {
    if (fact.parent_id) {
      auto parent = VTRY(load_fact(conn, *fact.parent_id));
      // A parent that already sits in the target domain is kept; one that no longer exists is
      // dropped like one in another domain.
      if (!parent || parent->domain != to_domain) {
        fact.parent_id.reset();
        detached_parent = true;
      }
    }
    // Children already in the target domain keep their link and are not counted.
    detached_children =
        VTRY(run(conn, "UPDATE facts SET parent_id = NULL, updated_at = ? WHERE parent_id = ? AND domain != ?", now,
                 id, to_domain));
    // Only the moved fact leaves; the others keep their group id.
    if (fact.dispute_group) {
      fact.dispute_group.reset();
      left_dispute = true;
    }
  }
  // Both optionals are written every time: one that was reset above clears its column, and an
  // untouched one writes back what was loaded.
  VTRY(run(conn,
           "UPDATE facts SET domain = ?, kind = ?, parent_id = ?, dispute_group = ?, updated_at = ?, sort_key = ? "
           "WHERE id = ?",
           to_domain, to_kind, fact.parent_id, fact.dispute_group, now,
           fact_sort_key(to_domain, to_kind, fact.statement), id));
  // The loaded copy still holds the old domain and kind, so the answer needs a fresh read.
  const Fact moved = VTRY(reload(conn, id));
  Json out = Json::object();
  out["status"] = "recategorized";
  out["changed"] = true;
  out["detached_parent"] = detached_parent;
  out["detached_children"] = detached_children;
  out["left_dispute"] = left_dispute;
  out["fact"] = Json(moved);
  return out;
}

DbResult<Json> resolve_dispute(const std::string& db_path, const std::string& raw_id, const Json* edits,
                               std::string_view actor) {
  const std::string id = trim_id(raw_id);
  auto conn = VTRY(open_db(db_path));
  const Fact fact = VTRY(require_fact(conn, id));
  if (!fact.dispute_group) return std::unexpected(DbError::query("this fact is not part of a dispute"));
  // Confirming comes first: if the edits are refused, the call ends before any other version is
  // rejected.
  VTRY(confirm_fact_with_conn(conn, id, edits, actor, false));
  const std::string now = now_timestamp();
  // Members that were already rejected are skipped and keep their earlier reviewer and time. In a
  // group of four with one rejected before, keeping one fact gives rejected_others 2. The group id
  // stays on all of them.
  const int rejected = VTRY(run(conn,
                                "UPDATE facts SET status = ?, reviewed_by = ?, reviewed_at = ?, updated_at = ? WHERE "
                                "dispute_group = ? AND id != ? AND status != ?",
                                std::string(kStatusRejected), std::string(actor), now, now, *fact.dispute_group, id,
                                std::string(kStatusRejected)));
  const Fact kept = VTRY(reload(conn, id));
  Json out = Json::object();
  out["status"] = "resolved";
  out["rejected_others"] = rejected;
  out["fact"] = Json(kept);
  return out;
}

DbResult<std::uint64_t> dismiss_dispute(const std::string& db_path, const std::string& raw_id) {
  const std::string id = trim_id(raw_id);
  auto conn = VTRY(open_db(db_path));
  const Fact fact = VTRY(require_fact(conn, id));
  if (!fact.dispute_group) return std::unexpected(DbError::query("this fact is not part of a dispute"));
  // Clears the group on every member, rejected ones included, and leaves their statuses alone. The
  // count includes the named fact, so a dispute between two facts answers 2.
  const int changed = VTRY(
      run(conn, "UPDATE facts SET dispute_group = NULL, updated_at = ? WHERE dispute_group = ?", now_timestamp(),
          *fact.dispute_group));
  return static_cast<std::uint64_t>(changed);
}

}  // namespace db::facts
