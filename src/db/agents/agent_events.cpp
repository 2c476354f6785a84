/*
 * Appends agent events to a shared table and hands them to each agent in seq order from that
 * agent's stored cursor. A poll reads the cursor, collects the events above it, stores the new
 * cursor and then checks whether more are waiting. message_ids_to_deliver takes the finished poll
 * result and touches no database.
 */
#include "db/agents/agent_events.hpp"

#include "db/core/store_support.hpp"
#include "util/expected.hpp"

namespace db {

namespace {

// A payload that is NULL or not one complete JSON value reads as null.
util::Json payload_of(const Statement& stmt, int col) {
  if (stmt.is_null(col)) return nullptr;
  auto parsed = util::parse_json(stmt.column_text(col));
  return parsed ? std::move(*parsed) : util::Json(nullptr);
}

bool is_text(const Statement& stmt, int col) { return stmt.column_type(col) == 3 /* SQLITE_TEXT */; }

}  // namespace

DbResult<std::int64_t> append_agent_event(const std::string& db_path, const std::string& event_type,
                                          const std::optional<std::string>& actor,
                                          const std::optional<std::string>& ref_id, const util::Json& payload) {
  auto conn = VTRY(open_store(db_path));
  auto stmt =
      VTRY(conn.prepare("INSERT INTO agent_events (event_type, agent_id, ref_id, payload) VALUES (?, ?, ?, ?)"));
  VTRY_VOID(stmt.bind_all(event_type, actor, ref_id, util::dump_json(payload)));
  VTRY_VOID(stmt.run());
  // SQLite keeps this value per connection, so an insert made elsewhere in the meantime cannot
  // change it.
  return conn.last_insert_rowid();
}

namespace {

// True when any event has a seq above `seq`.
SqlResult<bool> has_agent_events_after(Connection& conn, std::int64_t seq) {
  auto stmt = VTRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM agent_events WHERE seq > ?)"));
  VTRY_VOID(stmt.bind(1, seq));
  const bool row = VTRY(stmt.step());
  return row && stmt.column_int(0) != 0;
}

}  // namespace

DbResult<util::Json> poll_agent_events(const std::string& db_path, const std::string& agent_id, std::int64_t limit) {
  auto conn = VTRY(open_store(db_path));
  // An agent without a cursor row starts at 0 and so reads the log from its beginning.
  std::int64_t cursor = 0;
  {
    auto stmt = VTRY(conn.prepare("SELECT last_seen_seq FROM agent_event_cursors WHERE agent_id = ?"));
    VTRY_VOID(stmt.bind(1, agent_id));
    if (VTRY(stmt.step())) cursor = stmt.column_int(0);
  }
  // Starts at the old cursor so that an empty batch leaves the position unchanged.
  std::int64_t new_cursor = cursor;
  util::Json events = util::Json::array();
  {
    auto stmt = VTRY(conn.prepare(
        "SELECT seq, event_type, agent_id, ref_id, payload, created_at FROM agent_events WHERE seq > ? ORDER BY seq "
        "ASC LIMIT ?"));
    // With cursor 7, limit 2 and events 8, 9 and 10, the poll returns 8 and 9, stores 9 and
    // reports truncated. A limit of 0 returns nothing and keeps the position; SQLite treats a
    // negative one as unlimited.
    VTRY_VOID(stmt.bind_all(cursor, limit));
    while (VTRY(stmt.step())) {
      if (!is_text(stmt, 1) || !is_text(stmt, 5))
        return std::unexpected(DbError::query("agent event row without event_type or created_at text"));
      util::Json event = util::Json::object();
      const std::int64_t seq = stmt.column_int(0);
      event["seq"] = seq;
      event["event_type"] = stmt.column_text(1);
      event["agent_id"] = text_or_null(stmt, 2);
      event["ref_id"] = text_or_null(stmt, 3);
      event["payload"] = payload_of(stmt, 4);
      event["created_at"] = stmt.column_text(5);
      events.push_back(std::move(event));
      new_cursor = std::max(new_cursor, seq);
    }
  }
  {
    // Stored before the events are returned: if this write fails the poll fails, and the next one
    // starts from the same place. It also runs for an empty batch, which refreshes updated_at.
    auto stmt = VTRY(conn.prepare(
        "INSERT INTO agent_event_cursors (agent_id, last_seen_seq, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) ON "
        "CONFLICT(agent_id) DO UPDATE SET last_seen_seq = excluded.last_seen_seq, updated_at = excluded.updated_at"));
    VTRY_VOID(stmt.bind_all(agent_id, new_cursor));
    VTRY_VOID(stmt.run());
  }
  // A failed look-ahead only means "nothing more known".
  const bool truncated = has_agent_events_after(conn, new_cursor).value_or(false);
  util::Json result = util::Json::object();
  const auto returned = events.size();
  result["events"] = std::move(events);
  result["cursor"] = new_cursor;
  result["returned"] = returned;
  result["truncated"] = truncated;
  return result;
}

std::vector<std::string> message_ids_to_deliver(const util::Json& poll, const std::string& agent_id) {
  std::vector<std::string> ids;
  if (!poll.is_object()) return ids;
  auto events = poll.find("events");
  if (events == poll.end() || !events->is_array()) return ids;
  for (const auto& event : *events) {
    if (!event.is_object()) continue;
    auto type = event.find("event_type");
    if (type == event.end() || *type != "message") continue;
    auto payload = event.find("payload");
    if (payload == event.end() || !payload->is_object()) continue;
    // The author is taken from the payload, not from the event's own agent_id. A message whose
    // payload has no author text counts as someone else's and is kept.
    if (auto author = payload->find("agent_id");
        author != payload->end() && author->is_string() && author->get_ref<const std::string&>() == agent_id)
      continue;
    // A message without a text id is left out, so the result can be shorter than the number of
    // messages polled.
    if (auto id = payload->find("id"); id != payload->end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace db
