/*
 * Looks up a tool's handler by name in one fixed table, giving null for a name the table lacks.
 */
#include "mcp_server/tool_handlers.hpp"

#include <map>

#include "mcp_server/search_memory.hpp"
#include "mcp_server/tools/facts.hpp"

namespace mcp_server {

const ToolHandler* built_tool_handler(std::string_view name) {
  // The transparent comparator lets find take the string_view without building a std::string.
  static const std::map<std::string, ToolHandler, std::less<>> kHandlers = {
      {"search_memory", handle_search_memory},
      {"get_facts", handle_get_facts},
      {"propose_fact", handle_propose_fact},
      {"propose_facts", handle_propose_facts},
  };
  auto it = kHandlers.find(name);
  return it == kHandlers.end() ? nullptr : &it->second;
}

}  // namespace mcp_server
