#pragma once
// Pieces every tool handler shares: the JSON-RPC envelopes around a tool
// result, the paging block, the argument readers and the change notice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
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

// A member read as a signed integer: 0 when absent, not an integer, or an
// unsigned value beyond 2^63-1.
std::int64_t signed_member(const util::Json& obj, std::string_view key);

// A count argument other than limit and offset (before, after, a budget): a
// JSON integer >= 0, else `fallback`; clamped to 2^63-1.
std::uint64_t count_argument(const util::Json& obj, std::string_view key, std::uint64_t fallback);

// The optional form of activity arguments: None, or Some("text") with quote,
// backslash and control characters escaped; Some(n) for a number.
std::string optional_text(const std::optional<std::string>& value);
std::string optional_count(const std::optional<std::uint64_t>& value);

// Paging arguments: "limit" as a non-negative JSON integer clamped to
// [1, cap], else `fallback`; "offset" as one, else 0, held below 2^63 so it
// binds to SQLite and "offset + returned" cannot wrap.
std::uint64_t limit_arg(const util::Json& args, std::uint64_t fallback, std::uint64_t cap);
std::uint64_t offset_arg(const util::Json& args);
// "\n\nShowing a-b of t. Pass offset=b for the next page." when items are left
// behind the page, else "".
std::string paging_line(std::uint64_t offset, std::uint64_t returned, std::uint64_t total);

// A count read from a result object: a JSON integer in [0, 2^63-1], else 0.
std::uint64_t count_member(const util::Json& obj, std::string_view key);

// One tool call's activity entry: what every handler logs once it reached its
// store, with the store's outcome as the response.
struct ToolCall {
  McpServerState& state;
  const std::string& agent;
  const std::string& client_ip;
  const util::Json& id;
  std::string tool;
  std::string arguments_text;
  std::string message;

  void log(std::string_view response) const;
  // A store failure: logs "Error: <redacted>" and answers the tool error
  // `lead` + the redacted error text.
  util::Json fail(std::string_view lead, const db::DbError& error) const;
};

// Adds total, returned, offset, limit, truncated, next_offset to an object;
// any other value comes back unchanged.
util::Json pagination_json(util::Json value, std::uint64_t total, std::uint64_t returned, std::uint64_t offset,
                           std::uint64_t limit);

// {"count", <key>: items} with the paging block appended.
util::Json page_json(std::string_view key, std::vector<util::Json> items, std::uint64_t total, std::uint64_t offset,
                     std::uint64_t limit);

// Emits "vault-data-changed" {area, tool, summary, timestamp}; never fails.
void emit_vault_data_changed(const McpServerState& state, const std::vector<std::string>& areas,
                             std::string_view tool, std::string_view summary);

using util::json_string_array;

}  // namespace mcp_server
