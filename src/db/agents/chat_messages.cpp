/*
 * Stores chat messages and tracks, per message and reader, how often a message was delivered and
 * when it was acknowledged. Fetching unread messages feeds their ids straight back into the
 * delivery count, which is what makes a message drop out after enough showings. Both kinds of
 * receipt write go through one helper that expects SQL taking agent, message id and agent in that
 * order. That SQL selects from chat_messages, so unknown ids and the agent's own messages write
 * nothing and raise no error.
 */
#include "db/agents/chat_messages.hpp"

#include <fmt/format.h>

#include <limits>

#include "db/core/store_support.hpp"
#include "util/expected.hpp"
#include "util/uuid.hpp"

namespace db {

namespace {

// A message with a delivery count of 0, 1 or 2 can still be handed out as unread; at 3 it no
// longer is.
constexpr std::int64_t kChatMaxDeliveries = 3;

// Declared ahead because functions further up call them; the later unnamed namespaces are the same
// one within this source file.
DbResult<void> insert_chat_delivery(Connection& conn, const std::string& agent_id,
                                    const std::vector<std::string>& message_ids);
DbResult<std::uint64_t> insert_chat_ack(Connection& conn, const std::string& agent_id,
                                        const std::vector<std::string>& message_ids);

// chat_error_text recognises the refusal by this exact ending, so the error built in
// post_chat_message has to end with it.
constexpr std::string_view kReplyToHint =
    "' does not match any existing message id \xE2\x80\x94 pass the exact 'id' field from a previous "
    "post_message/read_messages/whats_new response, not a shortened, truncated, or made-up value.";

// id, agent_id, body, reply_to, created_at
DbResult<util::Json> message_from_row(const Statement& stmt) {
  // reply_to, column 3, is left out because it is null for a message that answers nothing.
  // created_at is checked since the table gives it a default but no NOT NULL.
  for (int col : {0, 1, 2, 4})
    if (stmt.is_null(col)) return std::unexpected(DbError::query("chat message row with a missing column"));
  util::Json m = util::Json::object();
  m["id"] = stmt.column_text(0);
  m["agent_id"] = stmt.column_text(1);
  m["body"] = stmt.column_text(2);
  m["reply_to"] = text_or_null(stmt, 3);
  m["created_at"] = stmt.column_text(4);
  return m;
}

// Runs a receipt statement bound to (agent, message id, agent) once per id, in
// order; the first failure ends the loop. Returns the rows written or updated.
DbResult<std::uint64_t> receipt_per_message(Connection& conn, std::string_view sql, const std::string& agent_id,
                                            const std::vector<std::string>& message_ids) {
  std::uint64_t count = 0;
  if (message_ids.empty()) return count;
  auto stmt = VTRY(conn.prepare(sql));
  for (const auto& id : message_ids) {
    // One prepared statement serves all ids; SQLite refuses new bindings on a statement that was
    // stepped and not reset.
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind_all(agent_id, id, agent_id));
    VTRY_VOID(stmt.run());
    // Inserting a receipt and updating one both count as 1, while an unknown id or the agent's own
    // message counts 0. The ids a, a and an unknown one thus return 2.
    count += static_cast<std::uint64_t>(conn.changes());
  }
  return count;
}

}  // namespace

DbResult<util::Json> post_chat_message(const std::string& db_path, const std::string& agent_id,
                                       const std::string& body, const std::optional<std::string>& reply_to) {
  auto conn = VTRY(open_store(db_path));
  // Checked before anything is written, so that a wrong id is refused with a text the caller can
  // act on; a foreign key failure would not say which value was wrong.
  if (reply_to) {
    auto stmt = VTRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM chat_messages WHERE id = ?)"));
    VTRY_VOID(stmt.bind(1, *reply_to));
    const bool row = VTRY(stmt.step());
    if (!row || stmt.column_int(0) == 0) {
      return std::unexpected(DbError::query("reply_to '" + *reply_to + std::string(kReplyToHint)));
    }
  }
  const std::string id = util::uuid_v4();
  {
    auto stmt =
        VTRY(conn.prepare("INSERT INTO chat_messages (id, agent_id, body, reply_to) VALUES (?, ?, ?, ?)"));
    VTRY_VOID(stmt.bind_all(id, agent_id, body, reply_to));
    VTRY_VOID(stmt.run());
  }
  std::string created_at;
  {
    // The table's default fills in created_at, so it is read back for the returned message and the
    // event to carry the stored value.
    auto stmt = VTRY(conn.prepare("SELECT created_at FROM chat_messages WHERE id = ?"));
    VTRY_VOID(stmt.bind(1, id));
    if (!VTRY(stmt.step())) return std::unexpected(DbError::query("stored chat message not found"));
    created_at = stmt.column_text(0);
  }
  util::Json message = util::Json::object();
  message["id"] = id;
  message["agent_id"] = agent_id;
  message["body"] = body;
  message["reply_to"] = reply_to ? util::Json(*reply_to) : util::Json(nullptr);
  message["created_at"] = created_at;
  {
    // The payload is a full copy of the message as returned to the caller, and ref_id holds its
    // id.
    auto stmt = VTRY(conn.prepare(
        "INSERT INTO agent_events (event_type, agent_id, ref_id, payload) VALUES ('message', ?, ?, ?)"));
    VTRY_VOID(stmt.bind_all(agent_id, id, util::dump_json(message)));
    VTRY_VOID(stmt.run());
  }
  {
    // Posting counts as having read what was delivered so far.
    auto stmt = VTRY(conn.prepare(
        "UPDATE chat_receipts SET acked_at = CURRENT_TIMESTAMP WHERE agent_id = ? AND acked_at IS NULL"));
    VTRY_VOID(stmt.bind(1, agent_id));
    VTRY_VOID(stmt.run());
  }
  // The update above reaches only receipts that already exist. The replied-to message may never
  // have been delivered to this agent, in which case this inserts a receipt that is acknowledged
  // from the start. A reply to one's own message adds none.
  if (reply_to) VTRY(insert_chat_ack(conn, agent_id, {*reply_to}));
  return message;
}

DbResult<ChatPage> list_chat_messages(const std::string& db_path, std::uint64_t limit,
                                      const std::optional<std::string>& before) {
  auto conn = VTRY(open_store(db_path));
  std::optional<std::string> before_time;
  if (before) {
    auto stmt = VTRY(conn.prepare("SELECT created_at FROM chat_messages WHERE id = ?"));
    VTRY_VOID(stmt.bind(1, *before));
    if (VTRY(stmt.step()) && !stmt.is_null(0)) before_time = stmt.column_text(0);
  }
  // One row beyond the page tells whether older messages exist; a limit near
  // 2^64 saturates instead of wrapping to an empty page.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - 1);
  // The cap leaves room for the + 1: a limit of 20 fetches 21 rows, and 2^64 - 1 is cut to 2^63 -
  // 2, which makes fetch 2^63 - 1, the largest value the type holds.
  const auto fetch = static_cast<std::int64_t>(std::min(limit, kMax) + 1);
  // ?1 appears twice but is bound once; when before_time is empty it is null and the first test
  // lets every row through.
  auto stmt = VTRY(conn.prepare(
      "SELECT id, agent_id, body, reply_to, created_at FROM chat_messages WHERE (?1 IS NULL OR created_at < ?1) ORDER "
      "BY created_at DESC LIMIT ?2"));
  VTRY_VOID(stmt.bind_all(before_time, fetch));
  ChatPage page;
  while (VTRY(stmt.step())) {
    // With a limit of 2 and three rows fetched, the third only sets has_more and is not returned.
    // A limit of 0 fetches one row, giving an empty page that still tells whether messages exist.
    if (page.messages.size() >= limit) {
      page.has_more = true;
      break;
    }
    page.messages.push_back(VTRY(message_from_row(stmt)));
  }
  return page;
}

DbResult<std::vector<util::Json>> unread_chat_messages(const std::string& db_path, const std::string& agent_id,
                                                       std::int64_t limit) {
  auto conn = VTRY(open_store(db_path));
  std::vector<util::Json> messages;
  {
    // The left join keeps messages that have no receipt yet: their acked_at reads as null and
    // their count as 0. The receipt's agent is tested in the join condition because a test in
    // WHERE would drop exactly those messages. Timestamps hold whole seconds, so rowid settles the
    // order of messages from the same second.
    auto stmt = VTRY(conn.prepare(
        "SELECT m.id, m.agent_id, m.body, m.created_at FROM chat_messages m LEFT JOIN chat_receipts r ON r.message_id "
        "= m.id AND r.agent_id = ?1 WHERE m.agent_id != ?1 AND m.created_at > datetime('now', ?2) AND r.acked_at IS "
        "NULL AND COALESCE(r.delivery_count, 0) < ?3 ORDER BY m.created_at ASC, m.rowid ASC LIMIT ?4"));
    // SQLite treats a negative LIMIT as no limit, so a negative value returns all unread messages.
    VTRY_VOID(stmt.bind_all(agent_id, "-1 day", kChatMaxDeliveries, limit));
    while (VTRY(stmt.step())) {
      for (int col = 0; col < 4; ++col)
        if (stmt.is_null(col)) return std::unexpected(DbError::query("chat message row with a missing column"));
      util::Json m = util::Json::object();
      m["id"] = stmt.column_text(0);
      m["from"] = stmt.column_text(1);
      m["body"] = stmt.column_text(2);
      m["created_at"] = stmt.column_text(3);
      messages.push_back(std::move(m));
    }
  }
  // A message is never shown without being counted.
  VTRY_VOID(insert_chat_delivery(conn, agent_id, json_id_array(messages)));
  return messages;
}

namespace {

DbResult<void> insert_chat_delivery(Connection& conn, const std::string& agent_id,
                                    const std::vector<std::string>& message_ids) {
  // The first delivery inserts a row whose defaults set delivered_at and a count of 1; later ones
  // only raise the count, so delivered_at stays the time of the first. SQLite also needs the WHERE
  // here, since after a bare SELECT it would read ON as the start of a join condition.
  VTRY(receipt_per_message(conn,
                           "INSERT INTO chat_receipts (message_id, agent_id) SELECT id, ? FROM chat_messages WHERE id = ? "
                           "AND agent_id != ? ON CONFLICT(message_id, agent_id) DO UPDATE SET delivery_count = "
                           "delivery_count + 1",
                           agent_id, message_ids));
  return {};
}

}  // namespace

DbResult<void> record_chat_delivery(const std::string& db_path, const std::string& agent_id,
                                    const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return {};
  auto conn = VTRY(open_store(db_path));
  return insert_chat_delivery(conn, agent_id, message_ids);
}

namespace {

DbResult<std::uint64_t> insert_chat_ack(Connection& conn, const std::string& agent_id,
                                        const std::vector<std::string>& message_ids) {
  // COALESCE keeps the time of the first acknowledgement. Repeating it still updates the row and
  // so still adds to the returned count. A message acknowledged without a delivery gets a new
  // receipt, whose delivery_count is 1 by default.
  return receipt_per_message(
      conn,
      "INSERT INTO chat_receipts (message_id, agent_id, acked_at) SELECT id, ?, CURRENT_TIMESTAMP FROM chat_messages "
      "WHERE id = ? AND agent_id != ? ON CONFLICT(message_id, agent_id) DO UPDATE SET acked_at = COALESCE(acked_at, "
      "CURRENT_TIMESTAMP)",
      agent_id, message_ids);
}

}  // namespace

DbResult<std::uint64_t> ack_chat_message(const std::string& db_path, const std::string& agent_id,
                                         const std::vector<std::string>& message_ids) {
  auto conn = VTRY(open_store(db_path));
  return insert_chat_ack(conn, agent_id, message_ids);
}

DbResult<util::Json> get_chat_receipts(const std::string& db_path, const std::vector<std::string>& message_ids) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "SELECT agent_id, delivered_at, acked_at, delivery_count FROM chat_receipts WHERE message_id = ? ORDER BY "
      "delivered_at ASC"));
  util::Json result = util::Json::object();
  for (const auto& id : message_ids) {
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind(1, id));
    // An id that is unknown or has no receipts still gets an entry, an empty array.
    util::Json receipts = util::Json::array();
    while (VTRY(stmt.step())) {
      util::Json r = util::Json::object();
      r["agent_id"] = stmt.column_text(0);
      r["delivered_at"] = text_or_null(stmt, 1);
      r["acked_at"] = text_or_null(stmt, 2);
      r["delivery_count"] = stmt.column_int(3);
      receipts.push_back(std::move(r));
    }
    // A repeated id keeps its first place.
    if (!result.contains(id)) result[id] = std::move(receipts);
  }
  return result;
}

std::string chat_error_text(const DbError& error) {
  // Both ends of the text must match before it is shown unredacted, so other query errors take the
  // redacted path.
  if (error.kind == DbError::Kind::Query && error.detail.starts_with("reply_to '") && error.detail.ends_with(kReplyToHint))
    return db_error_message(error);
  return fmt_db_error_redacted(error);
}

std::vector<std::string> json_id_array(const std::vector<util::Json>& values) {
  std::vector<std::string> ids;
  for (const auto& v : values) {
    // Values without a string id are skipped, so the result can be shorter than the input and
    // positions need not correspond.
    if (!v.is_object()) continue;
    if (auto id = v.find("id"); id != v.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace db
