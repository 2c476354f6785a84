#include "mcp_tools/catalogue.hpp"

#include <cstdlib>

#include "util/console.hpp"

namespace mcp_tools {

util::Json tools_list() {
  auto parsed = util::parse_json(tools_list_text());
  if (!parsed || !parsed->is_array()) {
    // A catalogue that does not parse is a defect of the build, not a runtime state.
    util::console::err("mcp_tools_list.json must be valid JSON");
    std::abort();
  }
  return std::move(*parsed);
}

util::Json tools_list_response(const util::Json& id, const ToolFilter& offered) {
  util::Json tools = util::Json::array();
  for (auto& entry : tools_list()) {
    const auto* name = entry.contains("name") ? entry["name"].get_ptr<const std::string*>() : nullptr;
    if (name && offered && offered(*name)) tools.push_back(std::move(entry));
  }
  util::Json result = util::Json::object();
  result["tools"] = std::move(tools);
  util::Json reply = util::Json::object();
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  reply["id"] = id;
  return reply;
}

}  // namespace mcp_tools
