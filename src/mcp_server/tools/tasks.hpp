/*
 * Declares the handlers that the rows of tool_table.cpp point to, so each must keep the exact
 * signature of ToolHandler or its row no longer compiles. Arguments come by value and are checked
 * inside the handler; the agent name is the one that claims, releases and log entries use.
 */
#pragma once
// The task tools: agents keep the user's task list, claim tasks so that other
// agents leave them alone, change their status and record outcomes.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_create_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             util::Json arguments);
ToolReply handle_update_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             util::Json arguments);
// With dry_run set to true the reply tells what would go, and the mirror files stay.
ToolReply handle_delete_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             util::Json arguments);
ToolReply handle_list_tasks(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            util::Json arguments);
ToolReply handle_search_tasks(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              util::Json arguments);
ToolReply handle_get_task_context(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);
// A conflict with another agent's change comes back as a normal result, not as a tool error.
ToolReply handle_update_task_status(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                    util::Json arguments);
ToolReply handle_link_outcome_to_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                      util::Json arguments);
// A denied claim is a normal result too; callers must read its "claimed" field.
ToolReply handle_claim_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            util::Json arguments);
ToolReply handle_release_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              util::Json arguments);

}  // namespace mcp_server
