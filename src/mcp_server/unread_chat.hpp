#pragma once
// The unread-chat notice on tool replies: after every admitted tool call, the
// agent's unread chat messages (at most 5, bodies cut to 500 characters) are
// added to a successful reply, and each one shown counts as a delivery.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

// Adds the notice to a successful reply of any tool but the chat tools when the
// agent has unread messages, and tells the UI the receipts changed.
void append_unread_chat_notice(const McpServerState& state, const std::string& agent, const std::string& tool_name,
                               ToolReply& reply);

// For tests: not for other modules.
// The notice text for the messages {id, from, body, created_at}.
std::string unread_chat_notice_text(const std::vector<util::Json>& messages);
// Puts the notice into the reply: as "velmorant_unread_chat" of an object
// structured result (and so into a text that follows it), else at the end of
// the text.
void attach_unread_chat(ToolReply& reply, const std::string& notice);

}  // namespace mcp_server
