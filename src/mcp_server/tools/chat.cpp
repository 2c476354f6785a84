/*
 * Runs the chat board and event feed tools on the active database. Each handler reads its
 * arguments, calls the store, logs the outcome whether good or bad, and then answers; bad
 * arguments return a protocol error before the store and the log. Reading messages or polling
 * events also records a delivery for the calling agent, and acknowledging has its own store call.
 * Both paths end in the same UI event, so open views can refresh their receipts.
 */
#include "mcp_server/tools/chat.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/agents/agent_events.hpp"
#include "db/agents/chat_messages.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"
#include "util/console.hpp"

namespace mcp_server {

namespace {

void receipts_changed(const McpServerState& state) {
  // The event has no payload: it says that receipts changed, not which ones. Without an app handle
  // it is skipped.
  if (const auto* app = state.app()) app->emit("chat-receipts-changed", nullptr);
}

// Counts a delivery of the listed messages to the caller; the page was
// already answered, so a failure only leaves a line on standard error.
void deliver(const McpServerState& state, const std::string& agent, const std::vector<std::string>& ids) {
  // Nothing to deliver means no database write and no UI event.
  if (ids.empty()) return;
  if (auto done = db::record_chat_delivery(state.active_db_path(), agent, ids); !done) {
    util::console::err("Failed to record chat delivery: " + db::fmt_db_error_redacted(done.error()));
    return;
  }
  // Reached after a successful write, so the UI is not told of receipts that were not stored.
  receipts_changed(state);
}

}  // namespace

void announce_chat_message(const platform::AppHandle* app, const util::Json& message) {
  // The broadcast does not depend on `app`, so sessions hear of the message even with no UI
  // attached.
  broadcast_notification("notifications/chat_message", message);
  if (app) app->emit("agent-chat-message", message);
}

ToolReply handle_post_message(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              util::Json arguments) {
  auto body = string_member(arguments, "body");
  if (!body || body->empty()) return protocol_error(-32602, "Missing 'body' parameter");
  // A reply_to that is not a string counts as absent, and the message is posted without one.
  const auto reply_to = string_member(arguments, "reply_to");
  auto posted = db::post_chat_message(state.active_db_path(), agent, *body, reply_to);
  // Built once for both the log and the reply; it stays empty on success.
  const std::string error = posted ? "" : "Failed to post message: " + db::chat_error_text(posted.error());
  log_agent_activity(state.app(), agent, client_ip, "post_message", fmt::format("body='{}'", *body),
                     fmt::format("Agent '{}' posted a chat message", agent),
                     posted ? fmt::format("Success: '{}' posted a message", agent) : "Error: " + error);
  if (!posted) return tool_error(error);
  // Must come before the return, which moves the stored message out of `posted`.
  announce_chat_message(state.app(), *posted);
  return tool_success(std::move(*posted));
}

ToolReply handle_read_messages(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments) {
  // 20 messages unless asked otherwise, 100 at most.
  const std::uint64_t limit = limit_arg(arguments, 20, 100);
  const auto before = string_member(arguments, "before");
  auto page = db::list_chat_messages(state.active_db_path(), limit, before);
  const std::string error = page ? "" : "Failed to read messages: " + db::fmt_db_error_redacted(page.error());
  log_agent_activity(state.app(), agent, client_ip, "read_messages", fmt::format("limit={}", limit),
                     fmt::format("Agent '{}' read chat messages", agent),
                     page ? fmt::format("Success: returned {} message(s)", page->messages.size()) : "Error: " + error);
  if (!page) return tool_error(error);

  std::vector<std::string> foreign;
  // The caller's own messages are left out, so reading them back does not count as a delivery.
  // Rows are const here, and a const [] adds no missing key, so each row must carry agent_id and
  // id.
  for (const auto& m : page->messages)
    if (m["agent_id"] != agent && m["id"].is_string()) foreign.push_back(m["id"].get<std::string>());
  deliver(state, agent, foreign);

  const bool truncated = page->has_more;
  util::Json next_before = nullptr;
  // The id of the page's last message is the cursor: the caller passes it back as `before` to go
  // on. It stays null when nothing follows. It has to be read before the messages are moved into
  // the reply.
  if (truncated && !page->messages.empty()) next_before = page->messages.back()["id"];
  util::Json out = util::Json::object();
  // Counted before the next line empties the vector.
  const auto returned = page->messages.size();
  out["messages"] = util::Json(std::move(page->messages));
  out["returned"] = returned;
  out["limit"] = limit;
  out["truncated"] = truncated;
  out["next_before"] = std::move(next_before);
  return tool_success(std::move(out));
}

ToolReply handle_ack_message(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             util::Json arguments) {
  std::vector<std::string> ids;
  // Both forms may be used together: message_ids ["a", 5] with message_id "b" gives a and b.
  // Entries that are not strings are skipped and repeats are kept.
  if (const util::Json* list = json_member(arguments, "message_ids"); list && list->is_array())
    for (const auto& v : *list)
      if (v.is_string()) ids.push_back(v.get<std::string>());
  if (auto one = string_member(arguments, "message_id")) ids.push_back(*one);
  if (ids.empty()) {
    return protocol_error(-32602,
                          "Pass 'message_ids' (or 'message_id') with the exact ids from a chat notice, post_message, "
                          "read_messages or whats_new");
  }
  auto acked = db::ack_chat_message(state.active_db_path(), agent, ids);
  // Without the lead-in, which the reply adds below; the log holds the bare error.
  const std::string error = acked ? "" : db::fmt_db_error_redacted(acked.error());
  log_agent_activity(
      state.app(), agent, client_ip, "ack_message", fmt::format("ids={}", ids.size()),
      fmt::format("Agent '{}' acknowledged chat messages", agent),
      acked ? fmt::format("Success: '{}' acknowledged {} message(s)", agent, *acked) : "Error: " + error);
  if (!acked) return tool_error("Failed to acknowledge messages: " + error);
  // Sent after each successful store call, even if it acknowledged 0 messages.
  receipts_changed(state);
  util::Json out = util::Json::object();
  out["acknowledged"] = *acked;
  // Counts the ids passed, repeats included, while `acknowledged` is the store's own count, so the
  // two may differ.
  out["requested"] = ids.size();
  return tool_success(std::move(out));
}

ToolReply handle_whats_new(McpServerState& state, const std::string& agent, const std::string& client_ip,
                           util::Json arguments) {
  const std::uint64_t limit = limit_arg(arguments, 50, 200);
  // The cast cannot overflow, as limit_arg holds the limit to 200.
  auto polled = db::poll_agent_events(state.active_db_path(), agent, static_cast<std::int64_t>(limit));
  const std::string error = polled ? "" : "Failed to fetch events: " + db::fmt_db_error_redacted(polled.error());
  std::size_t returned = 0;
  if (polled)
    if (auto events = polled->find("events"); events != polled->end() && events->is_array()) returned = events->size();
  log_agent_activity(state.app(), agent, client_ip, "whats_new", fmt::format("limit={}", limit),
                     fmt::format("Agent '{}' checked what's new", agent),
                     polled ? fmt::format("Success: {} new event(s) for '{}'", returned, agent) : "Error: " + error);
  if (!polled) return tool_error(error);
  // Picks the ids out of `polled`, so it must run before the value is moved into the reply.
  deliver(state, agent, db::message_ids_to_deliver(*polled, agent));
  return tool_success(std::move(*polled));
}

}  // namespace mcp_server
