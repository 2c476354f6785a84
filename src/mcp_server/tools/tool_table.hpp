#pragma once
// The one table of agent tools: for every tool of the catalogue, the scope
// tier an agent needs, whether paths in its structured result are rewritten,
// and its handler once built. Adding a tool is its handler in
// tools/<area>.cpp (declared in tools/<area>.hpp) and its handler named in
// its row of tool_table.cpp.
#include <span>
#include <string>
#include <string_view>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

// The handler contract: state, agent name, client IP text, arguments (an
// empty object when the call had none); returns the tool's reply, which the
// dispatcher renders into the JSON-RPC envelope.
using ToolHandler = ToolReply (*)(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);

inline constexpr std::string_view kProfileTier = "profile";
inline constexpr std::string_view kCommunicationTier = "communication";
inline constexpr std::string_view kFullRwTier = "full_rw";

// Whether absolute paths in the result's structuredContent are brought to
// their normalised form before the reply goes out.
enum class ResultPaths { Kept, Rewritten };

struct ToolEntry {
  std::string_view name;
  std::string_view tier;  // one of the three tiers above
  ResultPaths paths;
  ToolHandler handler;  // null while the tool is not built: it answers as unknown
};

// The row of a tool; null for a name outside the catalogue.
const ToolEntry* find_tool(std::string_view name);

// The tier a tool needs; names outside the catalogue need full_rw.
std::string_view tool_scope_tier(std::string_view tool_name);

// For tests: not for other modules.
// Every catalogued tool, grouped by area.
std::span<const ToolEntry> tool_table();

}  // namespace mcp_server
