#pragma once
// Who is calling, and may they: the agent name of a tool call (bearer token,
// MCP session, address and user agent, or the user agent itself), the scope
// check against the tier a tool needs, and the access requests that a
// refusal leaves for the user.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/http_types.hpp"
#include "mcp_server/state.hpp"
#include "util/hook_slot.hpp"
#include "util/json.hpp"

namespace mcp_server {

// The header "mcp-session-id" (or the preferred id when given), when readable.
std::optional<std::string> session_id_header(const std::optional<std::string>& preferred, const HttpHeaders& headers);

std::string resolve_agent_name(const McpServerState& state, const std::optional<std::string>& query_session_id,
                               const HttpHeaders& headers, const std::string& ip_text, const std::string& client_text);

// The agent name when the call may proceed, else the complete JSON-RPC
// refusal (-32001) to send back.
std::variant<std::string, util::Json> authorize_tool_call(
    const McpServerState& state, const std::optional<std::string>& query_session_id, const HttpHeaders& headers,
    const std::string& ip_text, const std::string& client_text, const std::string& tool_name,
    const std::string& arguments_text, std::string_view tier, const util::Json& request_id);

// Records the agent of a session (or, with another label, of an identity
// key), with a drift trace when it replaces a different agent.
void log_session_resolution(BoundedMap& session_agents, const std::string& session_id, const std::string& agent);
void log_client_resolution(BoundedMap& client_agents, const std::string& identity_key, const std::string& agent);

// --- access requests and desktop notices ---

// The tray icon's tooltip belongs to the desktop shell, which installs the
// setter; without one (service mode, no tray) the title goes nowhere.
extern util::HookSlot<std::function<void(const std::string&)>> tray_tooltip_hook;
void notification_title(const McpServerState& state, std::int64_t count);

struct NoticePair {
  std::string agent_text;
  std::string description;
};
void notify_access_request(const McpServerState& state, std::int64_t pending, const std::optional<NoticePair>& pair);

// Records the refused attempt and tells the desktop; never fails to its caller.
void request_access(const McpServerState& state, const std::string& agent, const std::string& kind,
                    const std::string& target, const std::string& tool);

// For tests: not for other modules.
// Control characters removed, then at most 60 characters, "…" after a cut.
std::string truncate_for_notice(std::string_view text);
// The "wants" text of a request.
std::string access_request_description(std::string_view kind, std::string_view target);
// "Velmorant Rozor" or "Velmorant Rozor — N access request(s) waiting".
std::string notification_title_text(std::int64_t count);

}  // namespace mcp_server
