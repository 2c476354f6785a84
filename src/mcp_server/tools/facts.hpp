#pragma once
// The fact tools: agents read the facts of their granted domains and propose
// new ones for the user's review. A refused domain becomes an access request.
#include <string>

#include "db/core/error.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_get_facts(McpServerState& state, const std::string& agent, const std::string& client_ip,
                           util::Json arguments);
ToolReply handle_propose_fact(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              util::Json arguments);
ToolReply handle_propose_facts(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments);

// Turns a store outcome into the reply, the activity entry, an access request
// for a refused fact domain and, with `notify`, the change notice.
ToolReply run_fact_query(const McpServerState& state, const std::string& agent, const std::string& client_ip,
                         const std::string& tool, const std::string& arguments_text, db::DbResult<util::Json> outcome,
                         bool notify);

}  // namespace mcp_server
