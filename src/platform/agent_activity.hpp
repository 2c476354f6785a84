#pragma once
// Lines of the agent activity list (the UI event "mcp-agent-log"): agent calls
// and the application's own actions (connector switched on or off, network
// access changed, retirement), the latter attributed to "you".
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "util/json.hpp"

namespace platform {

struct AgentLogEntry {
  std::string timestamp;
  std::string agent;
  std::string ip_address;
  std::string tool;
  std::string arguments;
  std::string message;
  std::string response;
};

// Keys in the order above, all strings.
void to_json(util::Json& out, const AgentLogEntry& entry);

// Emits `entry` as "mcp-agent-log". Reaches only pages open at that moment;
// nothing is stored.
void emit_agent_log_entry(const AppHandle& app, const AgentLogEntry& entry);

// Emits the user's own entry stamped with the local time now.
void emit_agent_log(const AppHandle& app, std::string_view action, std::string_view message);

// For tests: not for other modules.
// The user's own entry: agent "you", empty ip_address and arguments, tool
// `action`, response "ok".
AgentLogEntry app_agent_log_entry(std::string_view timestamp, std::string_view action, std::string_view message);

}  // namespace platform
