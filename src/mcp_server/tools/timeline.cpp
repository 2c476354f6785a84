/*
 * Serves the timeline to agents: one handler reads a page of events as text and structured data,
 * the other adds a daily log entry. Both collect the call's details in a ToolCall, go to the
 * database, and leave through its fail on an error or its log on success. Only the append changes
 * anything, so only it announces a change.
 */
#include "mcp_server/tools/timeline.hpp"

#include <fmt/format.h>

#include "db/graph/timeline.hpp"
#include "mcp_server/tool_results.hpp"

namespace mcp_server {

using util::Json;

namespace {

// "[timestamp] Type · agent\ncontent".
std::string event_block(const Json& event) {
  auto timestamp = string_member(event, "timestamp");
  auto type = string_member(event, "type");
  auto agent = string_member(event, "agent");
  auto content = string_member(event, "content");
  std::string label = type ? *type : "Unknown";
  if (agent) label += " · " + *agent;
  return fmt::format("[{}] {}\n{}", timestamp ? *timestamp : "unknown", label, content ? *content : "");
}

}  // namespace

ToolReply handle_get_timeline_events(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                     Json arguments) {
  // 20 events by default, with 100 as the upper bound.
  const std::uint64_t limit = limit_arg(arguments, 20, 100);
  const std::uint64_t offset = offset_arg(arguments);
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "get_timeline_events",
                      fmt::format("limit={}, offset={}", limit, offset),
                      "Agent requested timeline events"};
  auto page = db::list_timeline_events(state.active_db_path(), static_cast<std::int64_t>(limit),
                                       static_cast<std::int64_t>(offset));
  if (!page) return call.fail("Failed to fetch timeline events: ", page.error());
  auto& [events, total] = *page;
  std::string text = "No timeline events found.";
  if (!events.empty()) {
    std::string blocks;
    // The blank line goes in front of every block but the first, so the text neither starts nor
    // ends with one.
    for (const auto& event : events) blocks += (blocks.empty() ? "" : "\n\n") + event_block(event);
    text = fmt::format("Timeline events ({} shown of {}):\n\n{}", events.size(), total, blocks) +
           paging_line(offset, events.size(), total);
  }
  call.log(fmt::format("Returned: {} of {} timeline events", events.size(), total));
  // The events are moved out here, so the text and the log line, which need their number, have to
  // be made before.
  return tool_result(std::move(text), page_json("events", std::move(events), total, offset, limit));
}

ToolReply handle_append_daily_log(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  Json arguments) {
  auto text = string_member(arguments, "text");
  // Refused before the ToolCall exists, so nothing is stored, logged or announced for an empty
  // entry.
  if (!text || text->empty()) return protocol_error(-32602, "Missing 'text' parameter");
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "append_daily_log",
                      fmt::format("text='{}'", *text),
                      fmt::format("Agent appended daily timeline log: '{}'", *text)};
  // The type is fixed and the author is the calling agent, so the arguments cannot choose either.
  auto added = db::add_timeline_event(state.active_db_path(), "Daily_Log", *text, agent);
  if (!added) return call.fail("Failed to append log: ", added.error());
  call.log(fmt::format("Success: Daily log appended (ID: {})", added->event_id));
  // Reached only once the entry is stored; a failed append has already returned.
  emit_vault_data_changed(state, {"timeline"}, "append_daily_log", "Daily log appended: " + *text);
  Json body = Json::object();
  body["status"] = "success";
  body["event_id"] = added->event_id;
  body["created_at"] = added->created_at;
  return tool_result(fmt::format("Successfully appended daily log. Event ID: {} (recorded {} UTC)", added->event_id,
                                 added->created_at),
                     std::move(body));
}

}  // namespace mcp_server
