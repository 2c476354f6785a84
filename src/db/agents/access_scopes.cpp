#include "db/agents/access_scopes.hpp"
#include "db/agents/access_requests.hpp"
#include "db/facts/fact_domains.hpp"

#include <set>

#include "db/core/store_support.hpp"
#include "db/core/write_when_free.hpp"
#include "util/expected.hpp"
#include "util/time.hpp"

namespace db {

namespace {

constexpr std::string_view kRowColumns =
    "agent_id, profile_scope, communication_scope, full_rw_scope, granted_at, last_seen_ip, last_seen_at, "
    "auto_granted";

// Any process can call the connector under any name, and first contact
// makes a row: the rows of agents that hold nothing (no tier, no fact domain,
// no token, never granted by the user) are kept only for the most recently
// seen, as many as there may be pending requests.
DbResult<void> prune_ungranted(Connection& conn) {
  auto stmt = VTRY(conn.prepare(
      "DELETE FROM access_scopes WHERE agent_id IN (SELECT s.agent_id FROM access_scopes s WHERE s.auto_granted = 0 "
      "AND COALESCE(s.profile_scope, 0) = 0 AND COALESCE(s.communication_scope, 0) = 0 AND "
      "COALESCE(s.full_rw_scope, 0) = 0 AND NOT EXISTS (SELECT 1 FROM agent_fact_domains d WHERE d.agent_id = "
      "s.agent_id) AND NOT EXISTS (SELECT 1 FROM agent_tokens t WHERE t.agent_id = s.agent_id) ORDER BY "
      "s.last_seen_at DESC, s.rowid DESC LIMIT -1 OFFSET ?)"));
  VTRY_VOID(stmt.bind(1, access_requests::kPendingLimit));
  VTRY_VOID(stmt.run());
  return {};
}

// One result row of the eight registry columns as the agent row object.
util::Json access_scope_row_to_json(const Statement& stmt) {
  auto flag = [&](int col) { return !stmt.is_null(col) && stmt.column_int(col) == 1; };
  util::Json row = util::Json::object();
  row["agent_id"] = stmt.column_text(0);
  row["profile_scope"] = flag(1);
  row["communication_scope"] = flag(2);
  row["full_rw_scope"] = flag(3);
  row["granted_at"] = stmt.column_text(4);
  row["last_seen_ip"] = text_or_null(stmt, 5);
  row["last_seen_at"] = text_or_null(stmt, 6);
  row["auto_granted"] = flag(7);
  return row;
}

}  // namespace

DbResult<std::optional<util::Json>> query_access_scope(Connection& conn, const std::string& agent_id) {
  auto stmt =
      VTRY(conn.prepare(std::string("SELECT ") + std::string(kRowColumns) + " FROM access_scopes WHERE agent_id = ?"));
  VTRY_VOID(stmt.bind(1, agent_id));
  auto row = VTRY(stmt.step());
  if (!row) return std::optional<util::Json>();
  if (stmt.is_null(4)) return std::unexpected(DbError::query("access scope row without granted_at"));
  return std::optional<util::Json>(access_scope_row_to_json(stmt));
}

namespace {

// Stores the agent's last call, unless a later one is stored already.
SqlResult<void> write_last_seen(Connection& conn, const std::string& agent_id, const std::string& address,
                                const std::string& at) {
  auto upd = conn.prepare(
      "UPDATE access_scopes SET last_seen_ip = ?, last_seen_at = ? WHERE agent_id = ? AND (last_seen_at IS NULL OR "
      "last_seen_at <= ?)");
  if (!upd) return std::unexpected(upd.error());
  if (auto bound = upd->bind_all(address, at, agent_id, at); !bound) return std::unexpected(bound.error());
  return upd->run();
}

}  // namespace

DbResult<TouchedScope> touch_access_scope(const std::string& db_path, const std::string& agent_id,
                                          const std::string& address) {
  auto conn = VTRY(open_store(db_path));
  TouchedScope out;
  if (auto current = VTRY(query_access_scope(conn, agent_id))) {
    // Called on every tool call. Within the second of the last touch from the
    // same address the write would store what is already there, so the row as
    // read answers; skipping it keeps every other connection's page cache warm.
    util::Json& row = *current;
    const std::string at = util::format_sql_timestamp(std::chrono::system_clock::now());
    if (row["last_seen_ip"] == address && row["last_seen_at"] == at) {
      out.row = std::move(row);
      return out;
    }
    // A tool call does not wait behind another writer to note when it came.
    auto written = write_when_free(conn, db_path, "when agent '" + agent_id + "' was last seen",
                                   [agent_id, address, at](Connection& c) { return write_last_seen(c, agent_id, address, at); });
    if (!written) return std::unexpected(DbError::query(written.error().message));
    row["last_seen_ip"] = address;
    row["last_seen_at"] = at;
    out.row = std::move(row);
    return out;
  }
  {
    auto ins = VTRY(conn.prepare(
        "INSERT INTO access_scopes (agent_id, profile_scope, communication_scope, full_rw_scope, auto_granted, "
        "last_seen_ip, last_seen_at) VALUES (?, 0, 0, 0, 0, ?, CURRENT_TIMESTAMP) ON CONFLICT(agent_id) DO NOTHING"));
    VTRY_VOID(ins.bind_all(agent_id, address));
    VTRY_VOID(ins.run());
    out.created = conn.changes() > 0;
  }
  if (out.created) {
    VTRY_VOID(prune_ungranted(conn));
  } else {
    // Made by another call since it was looked up.
    auto upd = VTRY(
        conn.prepare("UPDATE access_scopes SET last_seen_ip = ?, last_seen_at = CURRENT_TIMESTAMP WHERE agent_id = ?"));
    VTRY_VOID(upd.bind_all(address, agent_id));
    VTRY_VOID(upd.run());
  }
  auto row = VTRY(query_access_scope(conn, agent_id));
  if (!row) return std::unexpected(DbError::query("access scope row vanished"));
  out.row = std::move(*row);
  return out;
}

DbResult<bool> get_access_scopes(const std::string& db_path, const std::string& agent_id, const std::string& tier) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(
      conn.prepare("SELECT profile_scope, communication_scope, full_rw_scope FROM access_scopes WHERE agent_id = ?"));
  VTRY_VOID(stmt.bind(1, agent_id));
  auto row = VTRY(stmt.step());
  if (!row) return false;
  auto set = [&](int col) { return !stmt.is_null(col) && stmt.column_int(col) == 1; };
  if (set(2)) return true;
  if (tier == "communication") return set(1);
  if (tier == "profile") return set(0);
  return false;
}

DbResult<util::Json> upsert_access_scope(const std::string& db_path, const std::string& agent_id, bool profile,
                                         bool communication, bool full_rw) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "INSERT INTO access_scopes (agent_id, profile_scope, communication_scope, full_rw_scope) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(agent_id) DO UPDATE SET profile_scope = excluded.profile_scope, communication_scope = "
      "excluded.communication_scope, full_rw_scope = excluded.full_rw_scope"));
  VTRY_VOID(stmt.bind_all(agent_id, profile ? 1 : 0, communication ? 1 : 0, full_rw ? 1 : 0));
  VTRY_VOID(stmt.run());
  auto row = VTRY(query_access_scope(conn, agent_id));
  if (!row) return std::unexpected(DbError::query("access scope row vanished"));
  return std::move(*row);
}

DbResult<std::vector<util::Json>> list_agent_scopes(const std::string& db_path) {
  std::vector<util::Json> rows;
  std::set<std::string> protected_ids;
  {
    auto conn = VTRY(open_store(db_path));
    auto stmt = VTRY(conn.prepare(std::string("SELECT ") + std::string(kRowColumns) +
                                  " FROM access_scopes ORDER BY granted_at DESC"));
    for (;;) {
      auto row = VTRY(stmt.step());
      if (!row) break;
      if (stmt.is_null(4)) return std::unexpected(DbError::query("access scope row without granted_at"));
      rows.push_back(access_scope_row_to_json(stmt));
    }
    auto tokens = VTRY(conn.prepare("SELECT DISTINCT agent_id FROM agent_tokens"));
    for (;;) {
      auto row = VTRY(tokens.step());
      if (!row) break;
      protected_ids.insert(tokens.column_text(0));
    }
  }
  auto domains = VTRY(facts::list_agent_fact_domains(db_path));
  for (auto& row : rows) {
    const std::string id = row["agent_id"].get<std::string>();
    util::Json list = util::Json::array();
    if (auto it = domains.find(id); it != domains.end())
      for (const auto& d : it->second) list.push_back(d);
    row["fact_domains"] = std::move(list);
    row["token_protected"] = protected_ids.contains(id);
  }
  return rows;
}

DbResult<void> mark_agent_connected(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  // Called on every tool call; once the first connection is recorded the
  // insert would change nothing, so a read answers without a write lock.
  {
    auto look = VTRY(conn.prepare("SELECT 1 FROM app_settings WHERE key = 'agent_connected_at'"));
    auto row = VTRY(look.step());
    if (row) return {};
  }
  auto stmt = VTRY(conn.prepare("INSERT OR IGNORE INTO app_settings (key, value) VALUES ('agent_connected_at', ?)"));
  VTRY_VOID(stmt.bind(1, util::now_rfc3339_utc()));
  VTRY_VOID(stmt.run());
  return {};
}

DbResult<bool> agent_ever_connected(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("SELECT COUNT(*) FROM app_settings WHERE key = 'agent_connected_at'"));
  auto row = VTRY(stmt.step());
  return row && stmt.column_int(0) > 0;
}

}  // namespace db
