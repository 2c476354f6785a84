#pragma once
// Pieces every tool handler shares: the JSON-RPC envelopes around a tool
// result, the paging block, the argument readers and the change notice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_server/state.hpp"
#include "util/json.hpp"

namespace mcp_server {

// {"jsonrpc":"2.0","result":{"content":[{"type":"text","text":<compact JSON
// of structured>}],"structuredContent":structured},"id":id}
util::Json tool_success_response(const util::Json& id, util::Json structured);
// The same envelope with a text of the handler's own.
util::Json tool_result(const util::Json& id, std::string text, util::Json structured);
// Error form: content text, isError true, structuredContent {status "error", error}.
util::Json tool_error_response(const util::Json& id, std::string text, std::string_view error_text);
util::Json tool_error(const util::Json& id, std::string message);
// {"jsonrpc":"2.0","error":{"code":code,"message":message},"id":id}
util::Json jsonrpc_error(const util::Json& id, int code, std::string message);
util::Json jsonrpc_result(const util::Json& id, util::Json result);

// Argument readers: an object's member (nothing for a missing key or a value
// that is no object), a member that is a JSON string, a JSON integer >= 0.
const util::Json* json_member(const util::Json& obj, std::string_view key);
std::optional<std::string> string_member(const util::Json& obj, std::string_view key);
std::optional<std::uint64_t> non_negative_integer(const util::Json& obj, std::string_view key);

// Adds total, returned, offset, limit, truncated, next_offset to an object;
// any other value comes back unchanged.
util::Json pagination_json(util::Json value, std::uint64_t total, std::uint64_t returned, std::uint64_t offset,
                           std::uint64_t limit);

// Emits "vault-data-changed" {area, tool, summary, timestamp}; never fails.
void emit_vault_data_changed(const McpServerState& state, const std::vector<std::string>& areas,
                             std::string_view tool, std::string_view summary);

// The text elements of a JSON array, in order; other elements are skipped.
std::vector<std::string> json_string_array(const util::Json& elements);
// The same as Markdown list items ("- " and the text).
std::vector<std::string> json_string_array_2(const util::Json& elements);

}  // namespace mcp_server
