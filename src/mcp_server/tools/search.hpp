#pragma once
// The search_memory tool: hybrid chunk search over the current database, one
// page of hits with each chunk's place in its document, as JSON or as text.
#include <string>
#include <unordered_map>
#include <vector>

#include "db/files/chunks.hpp"
#include "db/search/search_filters.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_search_memory(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments);

}  // namespace mcp_server
