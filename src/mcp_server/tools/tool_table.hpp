#pragma once
// The table of tool handlers that are built. Tools of the catalogue that have
// no entry here answer as unknown tools.
#include <string_view>

#include "mcp_server/dispatcher.hpp"

namespace mcp_server {

const ToolHandler* built_tool_handler(std::string_view name);

}  // namespace mcp_server
