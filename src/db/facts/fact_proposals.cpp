/*
 * Turns a proposal into a stored fact with status inferred, or answers with the fact that already
 * has the same content. propose_fact checks the arguments, then the parent and the disputed fact,
 * then looks for an identical fact, and inserts only after all of that. propose_facts runs it item
 * by item and reads the dispute flags once the whole batch is written. An IdenticalIndex, when
 * given, stands in for the search through stored facts; both compare domain, kind and normalized
 * statement.
 */
#include "db/facts/fact_proposals.hpp"

#include <algorithm>

#include "db/core/store_support.hpp"
#include "db/facts/fact_args.hpp"
#include "db/facts/fact_domains.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace db::facts {

namespace {
// The error text in propose_facts spells this number out, so change both together.
constexpr std::size_t kMaxProposalsPerCall = 50;
}  // namespace

using util::Json;

namespace {

constexpr const char* kStoredMessage =
    "Fact recorded as 'inferred' and queued for the user. It is not returned by get_facts until the user confirms "
    "it in the Velmorant desktop app (Facts page). Do not use it in documents until then.";
// Chosen by the disputed flag of the row read back after the insert, not by whether conflicts_with
// was given.
constexpr const char* kDisputedMessage =
    "Fact recorded as 'inferred' and marked as DISPUTED with the fact it conflicts with. The user will choose which "
    "version is right in the Velmorant app (Facts page -> Disputes); until then neither is settled. Do not use it in "
    "documents.";
constexpr const char* kRejectedDuplicate =
    "The user already reviewed and rejected this fact; do not propose it again or use it.";
constexpr const char* kIdenticalDuplicate = "An identical fact already exists; nothing was created.";
constexpr const char* kNoSource =
    "at least one source is required — cite the primary document (or a note like \"stated by user in chat\")";

// A string member that is not blank after trimming, else nothing.
std::optional<std::string> optional_id(const Json& args, const char* name) {
  // A value of another type counts as absent, so a numeric parent_id proposes a fact without a
  // parent instead of failing.
  const Json* v = member(args, name);
  if (!v || !v->is_string()) return std::nullopt;
  std::string id = trim_id(v->get_ref<const std::string&>());
  if (id.empty()) return std::nullopt;
  return id;
}

// The first of the undecoded rows with the same domain, kind and statement
// comparison form; the match comes back whole.
std::optional<Fact> find_identical_row(std::vector<FactRow>& rows, const std::string& domain, const std::string& kind,
                                       const std::string& comparison_form) {
  for (auto& r : rows) {
    // Domain and kind are tested first, so only rows that pass both have their statement
    // normalized.
    if (r.fact.domain == domain && r.fact.kind == kind && normalize_statement(r.fact.statement) == comparison_form) {
      decode_content(r);
      return r.fact;
    }
  }
  return std::nullopt;
}

}  // namespace

// The NUL separators keep the parts from running together: domain "ab" with kind "c" and domain
// "a" with kind "bc" get different keys. Only the statement is normalized, so build keys for find
// and add here and not by hand.
std::string IdenticalIndex::key(std::string_view domain, std::string_view kind, std::string_view statement) {
  std::string k;
  k.reserve(domain.size() + kind.size() + statement.size() + 2);
  k.append(domain).push_back('\0');
  k.append(kind).push_back('\0');
  k += normalize_statement(std::string(statement));
  return k;
}

DbResult<IdenticalIndex> IdenticalIndex::load(const std::string& db_path) {
  auto conn = VTRY(open_db(db_path));
  // Rowid order matters: add keeps the first id it sees for a key, so among identical facts the
  // one with the lowest rowid wins.
  auto stmt = VTRY(conn.prepare("SELECT id, domain, kind, statement FROM facts ORDER BY rowid"));
  IdenticalIndex index;
  while (VTRY(stmt.step()))
    index.add(key(stmt.column_view(1), stmt.column_view(2), stmt.column_view(3)), stmt.column_text(0));
  return index;
}

std::optional<std::string> IdenticalIndex::find(const std::string& k) const {
  auto it = ids_.find(k);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The dispute group a new conflicting fact joins: the other fact's, or a new one.
std::string dispute_group_for(const Fact& disputed) {
  // Reusing the group lets a dispute grow past two facts: a third version that conflicts with
  // either one joins them both.
  if (disputed.dispute_group) return *disputed.dispute_group;
  return "dispute-" + util::uuid_v4();
}

}  // namespace

DbResult<Json> propose_fact(const std::string& db_path, const Json& args, const std::string& proposer,
                            const std::optional<std::vector<std::string>>& allowed, IdenticalIndex* index) {
  const std::string domain = VTRY(identifier_arg("domain", member(args, "domain")));
  // The parent and the disputed fact must later match this same domain, so a proposer with limited
  // grants cannot link to a fact outside them.
  if (allowed && !domain_granted(*allowed, domain)) {
    return std::unexpected(DbError::query(access_denied_domain_message(domain)));
  }
  const std::string kind = VTRY(identifier_arg("kind", member(args, "kind")));
  const std::string statement = VTRY(statement_arg(member(args, "statement")));
  const Json fields = VTRY(fields_arg(member(args, "fields")));
  const auto tags = VTRY(tags_arg(member(args, "tags")));
  auto conn = VTRY(open_db(db_path));
  // sources_arg needs the open connection, which is why the sources are read after the other
  // arguments.
  const auto sources = VTRY(sources_arg(conn, member(args, "sources")));
  if (sources.empty()) return std::unexpected(DbError::query(kNoSource));

  const auto parent_id = optional_id(args, "parent_id");
  if (parent_id) {
    auto parent = VTRY(load_fact(conn, *parent_id));
    if (!parent) return std::unexpected(DbError::query("parent_id '" + *parent_id + "' is not an existing fact"));
    // Parent and child share a domain. recategorize_fact keeps the same rule by cutting links that
    // a move would stretch across domains.
    if (parent->domain != domain) {
      return std::unexpected(
          DbError::query("parent fact '" + *parent_id + "' is in a different domain than '" + domain + "'"));
    }
  }
  std::optional<std::string> dispute_group;
  const auto conflicts_with = optional_id(args, "conflicts_with");
  if (conflicts_with) {
    auto other = VTRY(load_fact(conn, *conflicts_with));
    if (!other) {
      return std::unexpected(DbError::query("conflicts_with '" + *conflicts_with + "' is not an existing fact"));
    }
    if (other->domain != domain) {
      return std::unexpected(DbError::query("conflicts_with fact '" + *conflicts_with +
                                            "' is in a different domain than '" + domain + "'"));
    }
    // Only rejected facts are barred here; a confirmed fact can be disputed just like an inferred
    // one.
    if (other->status == kStatusRejected) {
      return std::unexpected(DbError::query("conflicts_with fact '" + *conflicts_with +
                                            "' was rejected by the user, so there is nothing to dispute"));
    }
    // The group is only chosen here. The other row gets it after the insert, so a proposal that
    // turns out to be a duplicate starts no dispute.
    dispute_group = dispute_group_for(*other);
  }

  std::optional<Fact> same;
  // One key serves both the lookup and the add after the insert, so a later call with the same
  // index finds this fact too.
  const std::string index_key = index ? IdenticalIndex::key(domain, kind, statement) : std::string();
  if (index) {
    if (auto id = index->find(index_key)) same = VTRY(load_fact(conn, *id));
  } else {
    auto all = VTRY(query_fact_summaries(
        conn, [&](std::string_view d, std::string_view k, std::string_view) { return d == domain && k == kind; }));
    same = find_identical_row(all, domain, kind, normalize_statement(statement));
  }
  // Fields, tags and sources play no part in the match: the same statement with other sources is
  // still a duplicate, and the stored fact comes back unchanged.
  if (same) {
    Json out = Json::object();
    out["status"] = "duplicate";
    out["message"] = same->status == kStatusRejected ? kRejectedDuplicate : kIdenticalDuplicate;
    out["fact"] = Json(*same);
    return out;
  }

  const std::string now = now_timestamp();
  const std::string id = "fact-" + util::uuid_v4();
  const std::string fields_text = VTRY(json_column_text(fields));
  const std::string tags_text = VTRY(json_column_text(tags));
  const std::string sources_text = VTRY(json_column_text(sources));
  // Fifteen columns but fourteen bound values: version is the literal 1, so the bind order goes
  // from status straight to parent_id.
  auto insert = VTRY(conn.prepare(
      "INSERT INTO facts (id, domain, kind, statement, fields, tags, sources, status, version, parent_id, "
      "dispute_group, proposed_by, proposed_at, updated_at, sort_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, "
      "?)"));
  VTRY_VOID(insert.bind_all(id, domain, kind, statement, fields_text, tags_text, sources_text,
                            std::string(kStatusInferred), parent_id, dispute_group, proposer, now, now,
                            fact_sort_key(domain, kind, statement)));
  VTRY_VOID(insert.run());
  if (conflicts_with) {
    // A fact already in a dispute lent its own group above, so the IS NULL test leaves that row
    // and its updated_at alone.
    auto update =
        VTRY(conn.prepare("UPDATE facts SET dispute_group = ?, updated_at = ? WHERE id = ? AND dispute_group IS NULL"));
    VTRY_VOID(update.bind_all(*dispute_group, now, *conflicts_with));
    VTRY_VOID(update.run());
  }
  if (index) index->add(index_key, id);
  // Read back because the insert writes no disputed flag, and the message depends on it.
  auto stored = VTRY(load_fact(conn, id));
  if (!stored) return std::unexpected(DbError::query("fact vanished after insert"));
  Json out = Json::object();
  out["status"] = "proposed";
  out["message"] = stored->disputed ? kDisputedMessage : kStoredMessage;
  out["fact"] = Json(*stored);
  return out;
}

DbResult<Json> propose_facts(const std::string& db_path, const std::vector<Json>& items, const std::string& proposer,
                             const std::optional<std::vector<std::string>>& allowed) {
  if (items.empty()) return std::unexpected(DbError::query("'facts' must be a non-empty array"));
  if (items.size() > kMaxProposalsPerCall) {
    return std::unexpected(DbError::query("at most 50 facts per call; split the rest into another call"));
  }
  std::vector<Json> results;
  std::uint64_t proposed = 0, duplicates = 0, errors = 0;
  // Each pass adds exactly one entry to results, whether the item worked or failed, so results[i]
  // belongs to items[i]. One bad item does not stop the later ones.
  for (std::size_t index = 0; index < items.size(); ++index) {
    Json item = items[index];
    auto fail = [&](std::string error) {
      Json r = Json::object();
      r["index"] = index;
      r["status"] = "error";
      r["error"] = std::move(error);
      results.push_back(std::move(r));
      ++errors;
    };
    // The unsigned test comes first because a value above the int64 range would turn negative in
    // the signed read.
    if (const Json* ref = member(item, "conflicts_with_index"); ref && ref->is_number_integer() &&
                                                                 (ref->is_number_unsigned() || ref->get<std::int64_t>() >= 0)) {
      const auto at = ref->get<std::uint64_t>();
      // References point backwards only: item 2 may name 0 or 1, while 2 is refused before
      // results[at] is read. Error entries have no fact_id, so naming a failed item is refused
      // too.
      if (at >= index || !results[at].contains("fact_id")) {
        fail("conflicts_with_index must be the position of an earlier item in this batch that was proposed (or "
             "already existed)");
        continue;
      }
      // Replaces any conflicts_with the item brought along. If the earlier item was a duplicate,
      // this is the id of the fact that already existed.
      item["conflicts_with"] = results[at]["fact_id"];
    }
    // Without an index each item is compared with the stored facts, which by now include the
    // earlier items, so a repeat inside the batch is answered as a duplicate.
    auto answer = propose_fact(db_path, item, proposer, allowed);
    if (!answer) {
      fail(fmt_db_error_redacted(answer.error()));
      continue;
    }
    const std::string status = answer->contains("status") && (*answer)["status"].is_string()
                                   ? (*answer)["status"].get<std::string>()
                                   : "proposed";
    Json r = Json::object();
    r["index"] = index;
    r["status"] = status;
    r["fact_id"] = (*answer)["fact"]["id"];
    r["disputed"] = false;
    r["message"] = status == "duplicate" ? (*answer)["message"] : Json(nullptr);
    results.push_back(std::move(r));
    ++(status == "duplicate" ? duplicates : proposed);
  }
  std::uint64_t in_dispute = 0;
  // A second pass is needed because a later item can dispute an earlier one: if item 1 names item
  // 0, item 0 was stored without a group and joined one only afterwards.
  if (auto conn = open_db(db_path)) {
    for (auto& r : results) {
      bool disputed = false;
      if (r.contains("fact_id")) {
        auto fact = load_fact(*conn, r["fact_id"].get<std::string>());
        // The first test covers a failed load, the second a missing row; both count as not
        // disputed.
        disputed = fact && *fact && (*fact)->disputed;
      }
      r["disputed"] = disputed;
      if (disputed) ++in_dispute;
    }
  }
  Json out = Json::object();
  out["status"] = "batch";
  // proposed, duplicates and errors add up to the number of items; in_dispute overlaps with the
  // first two.
  out["proposed"] = proposed;
  out["duplicates"] = duplicates;
  out["errors"] = errors;
  out["in_dispute"] = in_dispute;
  out["results"] = Json::array();
  for (auto& r : results) out["results"].push_back(std::move(r));
  return out;
}

}  // namespace db::facts
