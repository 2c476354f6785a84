#include "db/agents/agent_events.hpp"

#include "db/core/store_support.hpp"

namespace db {

using util::Json;

DbResult<std::int64_t> append_agent_event(const std::string& db_path, std::string_view event_type,
                                          const std::optional<std::string>& agent_id,
                                          const std::optional<std::string>& ref_id, const Json& payload) {
  auto conn = VTRY(open_store(db_path));
  auto stmt =
      VTRY(as_query(conn.prepare("INSERT INTO agent_events (event_type, agent_id, ref_id, payload) VALUES (?, ?, ?, ?)")));
  VTRY_VOID(as_query(stmt.bind_all(event_type, agent_id, ref_id, util::dump_json(payload))));
  VTRY_VOID(as_query(stmt.run()));
  return conn.last_insert_rowid();
}

SqlResult<bool> has_agent_events_after(Connection& conn, std::int64_t seq) {
  auto stmt = VTRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM agent_events WHERE seq > ?)"));
  VTRY_VOID(stmt.bind(1, seq));
  if (!VTRY(stmt.step())) return false;
  return stmt.column_int(0) != 0;
}

namespace {

SqlResult<Json> event_row(const Statement& row) {
  if (row.column_type(1) != 3 || row.column_type(5) != 3) {
    return std::unexpected(SqliteError{20, "invalid column type in agent_events"});
  }
  Json event = Json::object();
  event["seq"] = row.column_int(0);
  event["event_type"] = row.column_text(1);
  auto text_or_null = [&](int col) { return row.is_null(col) ? Json(nullptr) : Json(row.column_text(col)); };
  event["agent_id"] = text_or_null(2);
  event["ref_id"] = text_or_null(3);
  Json payload = nullptr;
  if (!row.is_null(4)) {
    if (auto parsed = util::parse_json(row.column_text(4))) payload = std::move(*parsed);
  }
  event["payload"] = std::move(payload);
  event["created_at"] = row.column_text(5);
  return event;
}

}  // namespace

DbResult<Json> poll_agent_events(const std::string& db_path, std::string_view agent_id, std::int64_t limit) {
  auto conn = VTRY(open_store(db_path));
  std::int64_t cursor = 0;
  {
    auto stmt = VTRY(as_query(conn.prepare("SELECT last_seen_seq FROM agent_event_cursors WHERE agent_id = ?")));
    VTRY_VOID(as_query(stmt.bind(1, agent_id)));
    if (VTRY(as_query(stmt.step()))) cursor = stmt.column_int(0);
  }
  Json events = Json::array();
  std::int64_t next = cursor;
  {
    auto stmt = VTRY(as_query(conn.prepare(
        "SELECT seq, event_type, agent_id, ref_id, payload, created_at FROM agent_events WHERE seq > ? "
        "ORDER BY seq ASC LIMIT ?")));
    VTRY_VOID(as_query(stmt.bind_all(cursor, limit)));
    while (VTRY(as_query(stmt.step()))) {
      Json event = VTRY(as_query(event_row(stmt)));
      next = std::max(next, event["seq"].get<std::int64_t>());
      events.push_back(std::move(event));
    }
  }
  {
    auto stmt = VTRY(as_query(conn.prepare(
        "INSERT INTO agent_event_cursors (agent_id, last_seen_seq, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(agent_id) DO UPDATE SET last_seen_seq = excluded.last_seen_seq, updated_at = excluded.updated_at")));
    VTRY_VOID(as_query(stmt.bind_all(agent_id, next)));
    VTRY_VOID(as_query(stmt.run()));
  }
  const bool truncated = has_agent_events_after(conn, next).value_or(false);
  Json out = Json::object();
  const auto returned = events.size();
  out["events"] = std::move(events);
  out["cursor"] = next;
  out["returned"] = returned;
  out["truncated"] = truncated;
  return out;
}

std::vector<std::string> message_ids_to_deliver(const Json& events, std::string_view agent_id) {
  std::vector<std::string> ids;
  if (!events.is_array()) return ids;
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    auto type = event.find("event_type");
    if (type == event.end() || !type->is_string() || type->get_ref<const std::string&>() != "message") continue;
    auto payload = event.find("payload");
    if (payload == event.end() || !payload->is_object()) continue;
    auto poster = payload->find("agent_id");
    if (poster != payload->end() && poster->is_string() && poster->get_ref<const std::string&>() == agent_id) continue;
    auto id = payload->find("id");
    if (id != payload->end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace db
