#pragma once
// The job posting tools: agents keep the postings the user is after, link the
// documents they write for them with the facts those cite, and check a
// generated document against the user's confirmed facts.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_save_job_posting(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);
ToolReply handle_get_job_postings(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);
ToolReply handle_link_document_to_posting(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                          util::Json arguments);
ToolReply handle_verify_document_claims(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                        util::Json arguments);

}  // namespace mcp_server
