/*
 * Builds entries for the agent activity list and sends them to the UI: the user's own actions get
 * the current local time and fixed fields, then take the same path as agent entries, where to_json
 * turns the struct into the event payload.
 */
#include "platform/agent_activity.hpp"

#include "util/time.hpp"

namespace platform {

void to_json(util::Json& out, const AgentLogEntry& entry) {
  out = util::Json::object();
  out["timestamp"] = entry.timestamp;
  out["agent"] = entry.agent;
  out["ip_address"] = entry.ip_address;
  out["tool"] = entry.tool;
  out["arguments"] = entry.arguments;
  out["message"] = entry.message;
  out["response"] = entry.response;
}

AgentLogEntry app_agent_log_entry(std::string_view timestamp, std::string_view action, std::string_view message) {
  // Filled by position: the values follow the field order of AgentLogEntry, and as all of them are
  // strings, reordering the fields would misplace them without a compile error.
  return {std::string(timestamp), "you", "", std::string(action), "", std::string(message), "ok"};
}

void emit_agent_log_entry(const AppHandle& app, const AgentLogEntry& entry) { app.emit("mcp-agent-log", entry); }

void emit_agent_log(const AppHandle& app, std::string_view action, std::string_view message) {
  emit_agent_log_entry(app, app_agent_log_entry(util::now_rfc3339_local(), action, message));
}

}  // namespace platform
