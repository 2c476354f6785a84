#pragma once
// Pieces every tool handler shares: the tool reply and its one rendering into
// the JSON-RPC envelope, the paging block, the argument readers and the change
// notice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "mcp_server/state.hpp"
#include "util/json.hpp"

namespace mcp_server {

// What a tool handler answers. The dispatcher rewrites paths in the
// structured value and adds the unread-chat notice, then renders it once.
struct ToolReply {
  enum class Kind {
    Result,         // content text and structuredContent
    Error,          // the same with isError true
    ProtocolError,  // a JSON-RPC error: `code` and `text` as its message
  };
  Kind kind = Kind::Result;
  std::string text{};
  util::Json structured{};
  // The text is `structured` as JSON: the handler's own layout while the value
  // is unchanged, else (and when `text` is empty) its compact JSON, written
  // when the reply is rendered.
  bool text_follows_structured = false;
  int code = 0;

  // Call after changing `structured`: a text that follows it is written anew.
  void structured_changed() {
    if (text_follows_structured) text.clear();
  }
};

// A result whose text is the compact JSON of `structured`.
ToolReply tool_success(util::Json structured);
// The same with the text indented (two spaces), for the tools that show it so.
ToolReply tool_indented_success(util::Json structured);
// A result with a text of the handler's own.
ToolReply tool_result(std::string text, util::Json structured);
// Error form: content text, isError true, structuredContent {status "error", error}.
ToolReply tool_error_response(std::string text, std::string_view error_text);
ToolReply tool_error(std::string message);
// A JSON-RPC error instead of a tool result (missing or invalid arguments).
ToolReply protocol_error(int code, std::string message);

// {"jsonrpc":"2.0","result":{"content":[{"type":"text","text":text}],
// ["isError":true,]"structuredContent":structured},"id":id}, or the JSON-RPC
// error envelope.
util::Json render_tool_reply(const util::Json& id, ToolReply reply);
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
  std::string tool;
  std::string arguments_text;
  std::string message;

  void log(std::string_view response) const;
  // A store failure: logs "Error: <redacted>" and answers the tool error
  // `lead` + the redacted error text.
  ToolReply fail(std::string_view lead, const db::DbError& error) const;
};

// Adds total, returned, offset, limit, truncated, next_offset to an object;
// any other value comes back unchanged.
util::Json pagination_json(util::Json value, std::uint64_t total, std::uint64_t returned, std::uint64_t offset,
                           std::uint64_t limit);

// {"count", <key>: items} with the paging block appended.
util::Json page_json(std::string_view key, std::vector<util::Json> items, std::uint64_t total, std::uint64_t offset,
                     std::uint64_t limit);

// Emits "vault-data-changed" {area, tool, summary, timestamp}; never fails.
void emit_vault_data_changed(const McpServerState& state, const std::vector<std::string>& areas, std::string_view tool,
                             std::string_view summary);

using util::json_string_array;

}  // namespace mcp_server
