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

HttpResponse handle_jsonrpc_message(McpServerState& state, const HttpHeaders& headers, std::string_view body,
                                    const std::optional<std::string>& session_id,
                                    const std::optional<std::string>& peer_ip);

// For tests: not for other modules.
// Whether a tool's handler is built; only these tools are offered in
// tools/list and accepted by tools/call.
bool has_tool_handler(std::string_view name);
// Paths in the structured result of the tools whose row says so take their
// normalised form (and a text that follows the result with them).
void rewrite_result_paths(std::string_view tool_name, ToolReply& reply);

}  // namespace mcp_server
