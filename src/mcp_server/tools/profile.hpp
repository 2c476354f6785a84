#pragma once
// The profile tools: agents read the user's profile entity as a short text
// and change its display name or details; profile.md in the vault follows.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_fetch_profile_summary(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                       util::Json arguments);
ToolReply handle_update_profile(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                util::Json arguments);

// Rewrites profile.md from the stored profile entity after a change made
// elsewhere; failures only leave a warning on standard error, since the
// database change stands.
void refresh_profile_file(const McpServerState& state);

}  // namespace mcp_server
