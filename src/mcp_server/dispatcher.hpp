#pragma once
// The one entry point for every JSON-RPC message an agent posts: logging,
// parsing, notifications, initialize/ping, the catalogue, prompts and
// resources, and tool calls through the agent check to their handlers, with
// the reply normalised and delivered in the HTTP body or on the session's
// event stream.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/tools/tool_table.hpp"
#include "net/http_types.hpp"
#include "util/json.hpp"

namespace mcp_server {

inline constexpr std::string_view kUnknownClient = "Unknown MCP Client";

// The handler of a tool, when it is built; only these tools are offered in
// tools/list and accepted by tools/call.
const ToolHandler* find_tool_handler(std::string_view name);
bool has_tool_handler(std::string_view name);

HttpResponse handle_jsonrpc_message(McpServerState& state, const HttpHeaders& headers, std::string_view body,
                                    const std::optional<std::string>& session_id,
                                    const std::optional<std::string>& peer_ip);

// The user-agent text when readable, else "Unknown MCP Client".
std::string client_name(const HttpHeaders& headers);

std::optional<std::string> params_arguments(const util::Json& message, std::string_view key);

// Paths in the structured result of the tools whose row says so take their
// normalised form (and a text that follows the result with them).
void rewrite_result_paths(std::string_view tool_name, ToolReply& reply);
// Both tell whether a path changed.
bool walk_json_paths(util::Json& value);
bool walk_json_paths_step(util::Json& value);

// Resource items of the index inventory.
std::optional<util::Json> file_entry_to_resource(const util::Json& entry);
util::Json list_files_as_resources(const std::vector<util::Json>& entries);
std::vector<std::string> json_content_arg(const std::vector<util::Json>& chunks);

}  // namespace mcp_server
