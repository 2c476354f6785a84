#pragma once
// The device-sync tool for agents: how sync is doing, read from its status report.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_get_sync_status(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 util::Json arguments);

}  // namespace mcp_server
