#pragma once
// The connector's tool catalogue, "mcp_tools_list.json": 55 entries, each with
// name, description, inputSchema and outputSchema, in document order.
#include <functional>
#include <string_view>

#include "util/json.hpp"

namespace mcp_tools {

// The catalogue document as compiled in.
std::string_view tools_list_text();

// Tells whether an entry is offered to agents (its handler is built).
using ToolFilter = std::function<bool(std::string_view name)>;

// The tools/list reply {"jsonrpc":"2.0","result":{"tools":[...]},"id":id},
// holding the entries that `offered` accepts, in document order.
util::Json tools_list_response(const util::Json& id, const ToolFilter& offered);

// For tests: not for other modules.
// The catalogue parsed: an array of the entries in document order. Parsed
// anew on every call; the text is part of the build and always parses.
util::Json tools_list();

}  // namespace mcp_tools
