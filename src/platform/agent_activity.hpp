#pragma once
// The application's own lines in the agent activity list: actions of the user
// or of the system (connector switched on or off, network access changed,
// retirement) shown beside agent calls, attributed to "you".
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "util/json.hpp"

namespace platform {

// The AgentLogEntry form: timestamp, agent "you", empty ip_address, tool
// `action`, empty arguments, `message`, response "ok"; all strings.
util::Json app_agent_log_entry(std::string_view timestamp, std::string_view action, std::string_view message);

// Emits the entry (stamped with the local time now) as "mcp-agent-log". Reaches
// only pages open at that moment; nothing is stored.
void emit_agent_log(const AppHandle& app, std::string_view action, std::string_view message);

}  // namespace platform
