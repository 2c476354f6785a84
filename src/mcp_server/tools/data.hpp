#pragma once
// The data tools: agents write tables and JSON data into the vault, query the
// tables ingestion stored, and read the schema and the index's progress.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_create_data_file(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);
ToolReply handle_ingest_structured_data(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                        util::Json arguments);
ToolReply handle_get_table_rows(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                util::Json arguments);
ToolReply handle_get_vault_schema(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);
ToolReply handle_get_index_status(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);

}  // namespace mcp_server
