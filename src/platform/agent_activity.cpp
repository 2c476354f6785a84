#include "platform/agent_activity.hpp"

#include "util/time.hpp"

namespace platform {

util::Json app_agent_log_entry(std::string_view timestamp, std::string_view action, std::string_view message) {
  util::Json entry = util::Json::object();
  entry["timestamp"] = std::string(timestamp);
  entry["agent"] = "you";
  entry["ip_address"] = "";
  entry["tool"] = std::string(action);
  entry["arguments"] = "";
  entry["message"] = std::string(message);
  entry["response"] = "ok";
  return entry;
}

void emit_agent_log(const AppHandle& app, std::string_view action, std::string_view message) {
  app.emit("mcp-agent-log", app_agent_log_entry(util::now_rfc3339_local(), action, message));
}

}  // namespace platform
