#pragma once
// The agents' side of the chat board and the event feed: post_message,
// read_messages, ack_message and whats_new. Each keeps the caller's delivery
// and read receipts up to date and tells the desktop UI when they change.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_post_message(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              util::Json arguments);
ToolReply handle_read_messages(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments);
ToolReply handle_ack_message(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             util::Json arguments);
ToolReply handle_whats_new(McpServerState& state, const std::string& agent, const std::string& client_ip,
                           util::Json arguments);

// Pushes a newly stored message: the "notifications/chat_message" broadcast to
// every open session, then the UI event "agent-chat-message".
void announce_chat_message(const platform::AppHandle* app, const util::Json& message);

}  // namespace mcp_server
