#pragma once
// The timeline tools: agents read the user's dated events page by page,
// newest first, and add daily log entries in their own name.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_get_timeline_events(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                     util::Json arguments);
ToolReply handle_append_daily_log(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);

}  // namespace mcp_server
