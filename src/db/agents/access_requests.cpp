/*
 * Keeps refused agent calls as rows of agent_access_requests and moves them between pending,
 * approved and denied. Recording inserts, counts or reopens a row, tells the caller whether a
 * notice is due, then trims the table. Approving and denying both pass get_undecided, which lets
 * only pending rows through, and finish in mark_decided; approving writes the grant in between.
 * settle_granted works from the other end and approves pending rows that the agent's present
 * grants already cover. State lives in the database alone: the public functions open the store
 * from db_path, except count_pending, which runs on its caller's connection.
 */
#include "db/agents/access_requests.hpp"

#include <chrono>

#include "db/agents/access_scopes.hpp"
#include "db/core/datetime.hpp"
#include "db/core/store_support.hpp"
#include "db/facts/fact_domains.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace db::access_requests {

namespace {

// Copied out of the row so that it outlives the statement and connection it was read with. An
// empty target on a fact_domain request means the approver has to name the domain.
struct UndecidedRequest {
  std::string agent_id;
  std::string kind;
  std::string target;
};

constexpr std::int64_t kRenotifySeconds = 1800;
// Measured against all rows, pending ones included, though only decided rows are removed to get
// back under it.
constexpr std::int64_t kTableLimit = 200;
// An agent that keeps asking for new things (one fact domain after another)
// keeps only its latest pending requests.
constexpr std::int64_t kPendingPerAgent = 20;

DbResult<void> prune_decided(Connection& conn);
DbResult<void> prune_pending_of_agent(Connection& conn, const std::string& agent_id);

// A missing or unparsable time counts as due, so a bad value cannot silence a request. Age is
// floored to whole seconds: after a notice at 12:00:00, an attempt at 12:29:59 gives 1799 and
// stays quiet, one at 12:30:00 gives 1800 and is due. A time in the future gives a negative age
// and is not due.
bool renotify_due(const std::optional<std::string>& notified_at, std::chrono::system_clock::time_point now) {
  if (!notified_at) return true;
  auto when = parse_flexible_datetime(*notified_at);
  if (!when) return true;
  const auto age = std::chrono::floor<std::chrono::seconds>(now - *when);
  return age.count() >= kRenotifySeconds;
}

// Writes by id alone and does not look at the present status; callers run get_undecided first.
DbResult<void> mark_decided(const std::string& db_path, const std::string& id, std::string_view status) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("UPDATE agent_access_requests SET status = ?, decided_at = ? WHERE id = ?"));
  VTRY_VOID(stmt.bind_all(status, util::now_rfc3339_utc(), id));
  VTRY_VOID(stmt.run());
  return {};
}

}  // namespace

DbResult<RecordOutcome> record_access_request(const std::string& db_path, const std::string& agent_id_in,
                                              const std::string& kind, const std::string& target_in,
                                              const std::string& tool) {
  // Trimmed before the lookup because agent, kind and target together identify the row; stray
  // spaces would otherwise open a second request. An empty agent id is refused, while an empty
  // target is allowed and later shows as needs_domain for a fact_domain request.
  const std::string agent_id(util::trim(agent_id_in));
  const std::string target(util::trim(target_in));
  const auto agent_chars = util::char_count(agent_id);
  if (agent_chars == 0 || agent_chars > 200 || util::char_count(target) > 80)
    return std::unexpected(DbError::query("access request not recorded: agent id or target out of range"));
  if (kind != "scope" && kind != "fact_domain") return std::unexpected(DbError::query("unknown access request kind"));

  auto conn = VTRY(open_store(db_path));
  // One clock reading serves both the stored text and the age check, so a notice is stamped with
  // the moment it was judged by.
  const auto now_tp = std::chrono::system_clock::now();
  const std::string now = util::format_rfc3339_utc(now_tp);

  // An empty id means no row exists. notified_at can also be empty for an existing row, where the
  // column is NULL.
  std::optional<std::string> id, status, notified_at;
  {
    auto stmt = VTRY(conn.prepare(
        "SELECT id, status, notified_at FROM agent_access_requests WHERE agent_id = ? AND kind = ? AND target = ?"));
    VTRY_VOID(stmt.bind_all(agent_id, kind, target));
    auto row = VTRY(stmt.step());
    if (row) {
      id = stmt.column_text(0);
      status = stmt.column_text(1);
      notified_at = stmt.column_optional_text(2);
    }
  }

  RecordOutcome out;
  Statement stmt;
  // A request that would add to the pending ones waits while they are full.
  if (!id || *status == "approved") {
    // Only a new or reopened row raises the pending count, so only those stop here. With 200
    // pending, nothing is written and notify stays false, while repeats of pending or denied
    // requests are still counted below.
    const std::int64_t pending = VTRY(count_pending(conn));
    if (pending >= kPendingLimit) {
      out.pending = pending;
      return out;
    }
  }
  if (!id) {
    stmt = VTRY(conn.prepare(
        "INSERT INTO agent_access_requests (id, agent_id, kind, target, tool, status, attempts, first_seen, "
        "last_seen, notified_at) VALUES (?, ?, ?, ?, ?, 'pending', 1, ?, ?, ?)"));
    VTRY_VOID(stmt.bind_all("req-" + util::uuid_v4(), agent_id, kind, target, tool, now, now, now));
    out.notify = true;
  } else if (*status == "denied") {
    // A denial stands: the attempt is counted, but the status stays denied and notify stays false,
    // so asking again does not bring the request back to the user.
    stmt = VTRY(
        conn.prepare("UPDATE agent_access_requests SET attempts = attempts + 1, last_seen = ?, tool = ? WHERE id = ?"));
    VTRY_VOID(stmt.bind_all(now, tool, *id));
  } else if (*status == "approved") {
    // An attempt refused after approval starts a new round in the same row: the id stays, attempts
    // restart at 1 and decided_at is cleared.
    stmt = VTRY(conn.prepare(
        "UPDATE agent_access_requests SET status = 'pending', attempts = 1, first_seen = ?, last_seen = ?, "
        "notified_at = ?, decided_at = NULL, tool = ? WHERE id = ?"));
    VTRY_VOID(stmt.bind_all(now, now, now, tool, *id));
    out.notify = true;
  } else {
    // Decided before the update because it also controls notified_at, which moves only when a
    // notice is due. The interval therefore runs from the last notice, not the last attempt: after
    // a notice at 12:00, attempts at 12:10 and 12:25 leave it at 12:00, and one at 12:30 notifies
    // again.
    out.notify = renotify_due(notified_at, now_tp);
    stmt = VTRY(conn.prepare(
        "UPDATE agent_access_requests SET attempts = attempts + 1, last_seen = ?, tool = ?, notified_at = CASE WHEN ? "
        "THEN ? ELSE notified_at END WHERE id = ?"));
    VTRY_VOID(stmt.bind_all(now, tool, out.notify ? 1 : 0, now, *id));
  }
  VTRY_VOID(stmt.run());

  VTRY_VOID(prune_decided(conn));
  VTRY_VOID(prune_pending_of_agent(conn, agent_id));
  // Counted again after pruning, since an agent's 21st pending request pushes out one of its older
  // ones and leaves the total as it was.
  out.pending = VTRY(count_pending(conn));
  return out;
}

namespace {

// Removes the oldest decided requests beyond the table limit.
DbResult<void> prune_decided(Connection& conn) {
  // With 60 pending and 150 decided rows the limit is 210 - 200 = 10, so the ten oldest decided
  // rows go. MAX(0, ...) is essential: SQLite reads a negative LIMIT as no limit, so a table below
  // 200 rows would lose every decided request.
  auto stmt = VTRY(conn.prepare(
      "DELETE FROM agent_access_requests WHERE status != 'pending' AND id IN (SELECT id FROM agent_access_requests "
      "WHERE status != 'pending' ORDER BY last_seen ASC LIMIT MAX(0, (SELECT COUNT(*) FROM agent_access_requests) - "
      "?))"));
  VTRY_VOID(stmt.bind(1, kTableLimit));
  VTRY_VOID(stmt.run());
  return {};
}

// Removes the agent's least recently seen pending requests beyond kPendingPerAgent.
DbResult<void> prune_pending_of_agent(Connection& conn, const std::string& agent_id) {
  // Sorted newest first, OFFSET skips the 20 rows to keep and LIMIT -1 takes all the rest. Rows
  // with equal last_seen are ordered by rowid, higher first, so the choice is definite.
  auto stmt = VTRY(conn.prepare(
      "DELETE FROM agent_access_requests WHERE id IN (SELECT id FROM agent_access_requests WHERE agent_id = ? AND "
      "status = 'pending' ORDER BY last_seen DESC, rowid DESC LIMIT -1 OFFSET ?)"));
  VTRY_VOID(stmt.bind_all(agent_id, kPendingPerAgent));
  VTRY_VOID(stmt.run());
  return {};
}

}  // namespace

DbResult<std::int64_t> count_pending(Connection& conn) {
  auto stmt = VTRY(conn.prepare("SELECT COUNT(*) FROM agent_access_requests WHERE status = 'pending'"));
  auto row = VTRY(stmt.step());
  return row ? stmt.column_int(0) : 0;
}

DbResult<std::vector<util::Json>> list_pending(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "SELECT id, agent_id, kind, target, tool, attempts, first_seen, last_seen FROM agent_access_requests WHERE "
      "status = 'pending' ORDER BY last_seen DESC"));
  std::vector<util::Json> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) break;  // an unreadable row ends the listing rather than failing it
    if (!*row) break;
    util::Json obj = util::Json::object();
    obj["id"] = stmt.column_text(0);
    obj["agent_id"] = stmt.column_text(1);
    obj["kind"] = stmt.column_text(2);
    obj["target"] = stmt.column_text(3);
    // Tells the client that approval will fail unless it sends a domain along.
    obj["needs_domain"] = stmt.column_text(2) == "fact_domain" && stmt.column_text(3).empty();
    obj["tool"] = text_or_null(stmt, 4);
    obj["attempts"] = stmt.column_int(5);
    obj["first_seen"] = text_or_null(stmt, 6);
    obj["last_seen"] = text_or_null(stmt, 7);
    out.push_back(std::move(obj));
  }
  return out;
}

namespace {

// Gate for approving and denying: an unknown id gives not_found, and a row already decided gives a
// query error, so a second decision on the same id is refused.
DbResult<UndecidedRequest> get_undecided(Connection& conn, const std::string& request_id) {
  auto stmt = VTRY(conn.prepare("SELECT agent_id, kind, target, status FROM agent_access_requests WHERE id = ?"));
  VTRY_VOID(stmt.bind(1, request_id));
  auto row = VTRY(stmt.step());
  if (!row) return std::unexpected(DbError::not_found("no such access request"));
  if (stmt.column_text(3) != "pending") return std::unexpected(DbError::query("that request has already been decided"));
  return UndecidedRequest{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)};
}

}  // namespace

// The grant is written first and the request marked last. If granting fails, the request stays
// pending and can be approved again.
DbResult<util::Json> approve_access_request(const std::string& db_path, const std::string& request_id_in,
                                            const std::optional<std::string>& domain_arg) {
  const std::string request_id(util::trim(request_id_in));
  UndecidedRequest req;
  {
    auto conn = VTRY(open_store(db_path));
    req = VTRY(get_undecided(conn, request_id));
  }
  std::string granted;
  if (req.kind == "fact_domain") {
    // The domain named in the request wins; domain_arg is used only when the request names none.
    std::string domain = !req.target.empty() ? req.target : std::string(util::trim(domain_arg.value_or("")));
    if (domain.empty()) return std::unexpected(DbError::query("choose which fact domain to grant"));
    // The new domain is added to those already held, so the list passed on is complete: holding a
    // and approving b passes a and b. Approving "*" passes "*" alone.
    std::vector<std::string> domains = VTRY(facts::agent_fact_domains(db_path, req.agent_id));
    if (domain == "*") {
      domains = {"*"};
    } else if (std::find(domains.begin(), domains.end(), domain) == domains.end()) {
      domains.push_back(domain);
    }
    auto stored = VTRY(facts::set_agent_fact_domains(db_path, req.agent_id, domains));
    granted = "fact domain(s): ";
    for (std::size_t i = 0; i < stored.size(); ++i) granted += (i ? ", " : "") + stored[i];
  } else if (req.kind == "scope") {
    if (req.target != "profile" && req.target != "communication" && req.target != "full_rw")
      return std::unexpected(DbError::query("unknown scope tier"));
    std::optional<util::Json> row;
    {
      auto conn = VTRY(open_store(db_path));
      row = VTRY(query_access_scope(conn, req.agent_id));
    }
    // upsert_access_scope overwrites all three flags, so tiers already held must be merged in. An
    // agent with profile that is granted communication gets true, true, false; passing the
    // requested tier alone would take profile away. No row counts as holding nothing.
    auto held = [&](const char* key) { return row && (*row)[key] == true; };
    bool profile = held("profile_scope") || req.target == "profile";
    bool communication = held("communication_scope") || req.target == "communication";
    bool full_rw = held("full_rw_scope") || req.target == "full_rw";
    VTRY(upsert_access_scope(db_path, req.agent_id, profile, communication, full_rw));
    granted = req.target + " access";
  } else {
    return std::unexpected(DbError::query("unknown access request kind"));
  }
  VTRY_VOID(mark_decided(db_path, request_id, "approved"));
  util::Json result = util::Json::object();
  result["status"] = "approved";
  result["agent_id"] = req.agent_id;
  result["granted"] = granted;
  return result;
}

DbResult<std::int64_t> settle_granted(const std::string& db_path, const std::string& agent_id) {
  const std::vector<std::string> domains = VTRY(facts::agent_fact_domains(db_path, agent_id));
  auto conn = VTRY(open_store(db_path));
  const auto row = VTRY(query_access_scope(conn, agent_id));
  auto held = [&](const std::string& key) { return row && (*row).value(key, false); };
  // Ids are gathered first and updated after the SELECT is finished, because the update changes
  // the status that the SELECT filters on.
  std::vector<std::string> settled;
  {
    auto stmt = VTRY(conn.prepare(
        "SELECT id, kind, target FROM agent_access_requests WHERE agent_id = ? AND status = 'pending'"));
    VTRY_VOID(stmt.bind(1, agent_id));
    while (VTRY(stmt.step())) {
      const std::string kind = stmt.column_text(1), target = stmt.column_text(2);
      bool answered = false;
      if (kind == "scope") {
        // full_rw stands for every tier.
        answered = held("full_rw_scope") ||
                   ((target == "profile" || target == "communication") && held(target + "_scope"));
      } else if (kind == "fact_domain") {
        // "*" answers every fact_domain request, even one without a target. Otherwise a request
        // that names no domain stays pending, as no single domain can be matched to it.
        answered = std::find(domains.begin(), domains.end(), "*") != domains.end() ||
                   (!target.empty() && std::find(domains.begin(), domains.end(), target) != domains.end());
      }
      if (answered) settled.push_back(stmt.column_text(0));
    }
  }
  auto update = VTRY(conn.prepare("UPDATE agent_access_requests SET status = 'approved', decided_at = ? WHERE id = ?"));
  for (const auto& id : settled) {
    VTRY_VOID(update.bind_all(util::now_rfc3339_utc(), id));
    VTRY_VOID(update.run());
    // SQLite rejects new bindings on a statement that has been stepped and not reset, so the next
    // id needs this.
    VTRY_VOID(update.reset());
  }
  return static_cast<std::int64_t>(settled.size());
}

// The denied row is kept on purpose, as it is what keeps later attempts quiet. Once it is pruned
// or deleted, the next attempt counts as new.
DbResult<void> deny_access_request(const std::string& db_path, const std::string& request_id_in) {
  const std::string request_id(util::trim(request_id_in));
  {
    auto conn = VTRY(open_store(db_path));
    VTRY(get_undecided(conn, request_id));
  }
  return mark_decided(db_path, request_id, "denied");
}

// Denied rows go too, so a later agent of the same name starts without old decisions.
void delete_for_agent(const std::string& db_path, const std::string& agent_id) {
  auto conn = open_store(db_path);
  if (!conn) return;
  if (auto stmt = conn->prepare("DELETE FROM agent_access_requests WHERE agent_id = ?")) {
    if (stmt->bind(1, agent_id)) (void)stmt->run();
  }
}

}  // namespace db::access_requests
