/*
 * Reads the device-sync report of the active database and replies with its summary as text and the
 * whole report as structured data, logging the call whether or not the read worked.
 */
#include "mcp_server/tools/sync.hpp"

#include <fmt/format.h>

#include "device_sync/node.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"

namespace mcp_server {

using util::Json;

ToolReply handle_get_sync_status(McpServerState& state, const std::string& agent, const std::string& client_ip, Json) {
  constexpr const char* kMessage = "Agent checked device-sync status";
  auto report = device_sync::status::get_sync_status(state.active_db_path());
  if (!report) {
    log_agent_activity(state.app(), agent, client_ip, "get_sync_status", "", kMessage, "Error: " + report.error());
    return tool_error("Failed to read sync status: " + report.error());
  }
  const Json* summary = json_member(*report, "summary");
  // Kept apart from the reply text, so the log records the bare summary without the note on
  // unsynced folders.
  const std::string s = summary && summary->is_string() ? summary->get<std::string>() : "Sync status unavailable";
  std::string text = s;
  // Points into the report, so the text has to be complete before the report is moved into the
  // reply. A missing or empty list adds no note.
  if (const Json* unsynced = json_member(*report, "unsynced_roots");
      unsynced && unsynced->is_array() && !unsynced->empty()) {
    text +=
        fmt::format(" {} additional watched folder(s) are not synced (only the first folder syncs).", unsynced->size());
  }
  log_agent_activity(state.app(), agent, client_ip, "get_sync_status", "", kMessage, "Returned: " + s);
  return tool_result(std::move(text), std::move(*report));
}

}  // namespace mcp_server
