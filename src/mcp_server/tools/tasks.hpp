#pragma once
// The task tools: agents keep the user's task list, claim tasks so that other
// agents leave them alone, change their status and record outcomes.
#include <string>

#include "mcp_server/state.hpp"
#include "util/json.hpp"

namespace mcp_server {

util::Json handle_create_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              util::Json arguments, util::Json id);
util::Json handle_update_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              util::Json arguments, util::Json id);
util::Json handle_delete_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              util::Json arguments, util::Json id);
util::Json handle_list_tasks(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             util::Json arguments, util::Json id);
util::Json handle_search_tasks(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments, util::Json id);
util::Json handle_get_task_context(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                   util::Json arguments, util::Json id);
util::Json handle_update_task_status(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                     util::Json arguments, util::Json id);
util::Json handle_link_outcome_to_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                       util::Json arguments, util::Json id);
util::Json handle_claim_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             util::Json arguments, util::Json id);
util::Json handle_release_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments, util::Json id);

}  // namespace mcp_server
