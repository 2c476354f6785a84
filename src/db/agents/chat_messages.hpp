#pragma once
// The chat board shared by the user ("human") and agents: messages, and per
// (message, agent) receipts counting deliveries and recording the agent's
// acknowledgement. A message is unread for an agent while another poster
// wrote it, it is younger than a day, the agent has not acknowledged it and
// it was put in front of the agent fewer than 3 times.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

inline constexpr std::string_view kHumanAgentId = "human";

// Stores the message, appends its "message" event, acknowledges what was
// delivered to the poster so far and the replied-to message. Returns the
// ChatMessageObject {id, agent_id, body, reply_to, created_at}.
DbResult<util::Json> post_chat_message(const std::string& db_path, const std::string& agent_id,
                                       const std::string& body, const std::optional<std::string>& reply_to);

struct ChatPage {
  std::vector<util::Json> messages;  // newest first
  bool has_more = false;
};
// Up to `limit` messages created strictly before the `before` message (all
// when it names none). Limits beyond the engine's integer range saturate.
DbResult<ChatPage> list_chat_messages(const std::string& db_path, std::uint64_t limit,
                                      const std::optional<std::string>& before);

// The agent's unread messages {id, from, body, created_at}, oldest first, at
// most `limit`; each one returned counts as delivered.
DbResult<std::vector<util::Json>> unread_chat_messages(const std::string& db_path, const std::string& agent_id,
                                                       std::int64_t limit);

DbResult<void> record_chat_delivery(const std::string& db_path, const std::string& agent_id,
                                    const std::vector<std::string>& message_ids);

// Acknowledges each listed message of another poster; returns how many ids
// (repeats included) named such a message.
DbResult<std::uint64_t> ack_chat_message(const std::string& db_path, const std::string& agent_id,
                                         const std::vector<std::string>& message_ids);

// {<message id>: [{agent_id, delivered_at, acked_at, delivery_count}, ...], ...}
// in request order, receipts by delivered_at.
DbResult<util::Json> get_chat_receipts(const std::string& db_path, const std::vector<std::string>& message_ids);

// The display of a chat store failure: the redacted text, except for the
// refusal of an unknown reply_to, which holds only the caller's own id and a
// fixed hint naming the tools ("post_message/read_messages/whats_new"), which
// path redaction would garble.
std::string chat_error_text(const DbError& error);

// The string "id" members of the values, in order.
std::vector<std::string> json_id_array(const std::vector<util::Json>& values);

}  // namespace db
