/*
 * Declares ten handlers that share one signature, so a caller can pick one by tool name and invoke
 * it the same way as the others. A call hands over the server state, the agent's name, its client
 * address and the JSON arguments, and gets the finished ToolReply back as the return value. State
 * is a mutable reference, so it must exist before the call and outlive it.
 */
#pragma once
// The document tools: agents write, update, append to, delete and re-index
// the user's vault documents. Writes are re-indexed at once and checked
// against the user's facts when they are generated content.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

// `arguments` is passed by value here and in the other declarations, so a handler owns its JSON
// and can edit it or move parts out without changing what the caller still holds.
ToolReply handle_create_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 util::Json arguments);
ToolReply handle_update_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 util::Json arguments);
ToolReply handle_append_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 util::Json arguments);
ToolReply handle_delete_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 util::Json arguments);
ToolReply handle_reindex_file(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              util::Json arguments);

ToolReply handle_fetch_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                util::Json arguments);
ToolReply handle_summarize_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                    util::Json arguments);
ToolReply handle_list_ingested_files(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                     util::Json arguments);

ToolReply handle_set_document_provenance(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                         util::Json arguments);
ToolReply handle_find_duplicate_files(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                      util::Json arguments);

}  // namespace mcp_server
