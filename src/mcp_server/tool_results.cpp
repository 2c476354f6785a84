/*
 * Builds tool replies as plain values and renders them into JSON-RPC objects in one place, so a
 * handler need not know the envelope. The argument readers rest on json_member and treat a value
 * of the wrong type like a missing key, which leaves the caller one absent case to handle. The
 * paging helpers take the offset of the page and the number of items returned, and derive from
 * them whether more follows. ToolCall keeps the log entry and the reply of a store failure in
 * step.
 */
#include "mcp_server/tool_results.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "mcp_server/trace_log.hpp"
#include "platform/vault_data_changed.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace mcp_server {

namespace {

util::Json text_content(std::string text) {
  util::Json item = util::json_object_with_room(2);
  item["type"] = "text";
  item["text"] = std::move(text);
  util::Json content = util::Json::array();
  content.push_back(std::move(item));
  return content;
}

// `member` is "result" or "error", so a reply carries one of the two. The id goes back exactly as
// given, a null id included.
util::Json envelope(const util::Json& id, const char* member, util::Json value) {
  util::Json reply = util::json_object_with_room(3);
  reply["jsonrpc"] = "2.0";
  reply[member] = std::move(value);
  reply["id"] = id;
  return reply;
}

}  // namespace

ToolReply tool_success(util::Json structured) {
  return ToolReply{.structured = std::move(structured), .text_follows_structured = true};
}

ToolReply tool_indented_success(util::Json structured) {
  // The dump has to come before the return, which moves `structured` away.
  std::string text = util::dump_json(structured, 2);
  return ToolReply{.text = std::move(text), .structured = std::move(structured), .text_follows_structured = true};
}

ToolReply tool_result(std::string text, util::Json structured) {
  // text_follows_structured stays false, so this text survives structured_changed() even when the
  // value was edited.
  return ToolReply{.text = std::move(text), .structured = std::move(structured)};
}

ToolReply tool_error_response(std::string text, std::string_view error_text) {
  util::Json structured = util::Json::object();
  structured["status"] = "error";
  structured["error"] = std::string(error_text);
  return ToolReply{.kind = ToolReply::Kind::Error, .text = std::move(text), .structured = std::move(structured)};
}

ToolReply tool_error(std::string message) {
  // error_text is a view, so it needs a string of its own: a view of `message` would look into a
  // moved-from string.
  std::string copy = message;
  return tool_error_response(std::move(message), copy);
}

ToolReply protocol_error(int code, std::string message) {
  ToolReply reply;
  reply.kind = ToolReply::Kind::ProtocolError;
  reply.text = std::move(message);
  reply.code = code;
  return reply;
}

util::Json render_tool_reply(const util::Json& id, ToolReply reply) {
  // Leaves before `structured` is looked at; a protocol error has none.
  if (reply.kind == ToolReply::Kind::ProtocolError) return jsonrpc_error(id, reply.code, std::move(reply.text));
  util::Json result = util::json_object_with_room(3);
  // True for tool_success, and for an indented reply whose text structured_changed() cleared. An
  // empty text from tool_result stays empty.
  const bool compact = reply.text_follows_structured && reply.text.empty();
  // The dump reads reply.structured, so this must stay ahead of the move into structuredContent.
  result["content"] = text_content(compact ? util::dump_json(reply.structured) : std::move(reply.text));
  if (reply.kind == ToolReply::Kind::Error) result["isError"] = true;
  result["structuredContent"] = std::move(reply.structured);
  return envelope(id, "result", std::move(result));
}

util::Json jsonrpc_error(const util::Json& id, int code, std::string message) {
  util::Json error = util::Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  return envelope(id, "error", std::move(error));
}

util::Json jsonrpc_result(const util::Json& id, util::Json result) { return envelope(id, "result", std::move(result)); }

// The pointer leads into `obj` and holds only while that object lives unchanged. A member that is
// JSON null gives a valid pointer, not nullptr.
const util::Json* json_member(const util::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const util::Json& obj, std::string_view key) {
  const util::Json* m = json_member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer(const util::Json& obj, std::string_view key) {
  const util::Json* m = json_member(obj, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  // An integer may be stored signed or unsigned, and both are accepted: 5 gives 5 either way, -1
  // and 5.0 give nothing.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  const auto v = m->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::int64_t signed_member(const util::Json& obj, std::string_view key) {
  const util::Json* m = json_member(obj, key);
  if (!m || !m->is_number_integer()) return 0;
  // Without this test 2^63 would turn negative in the signed read below.
  if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return m->get<std::int64_t>();
}

// A value too large is clamped, while -3 or "5" counts as absent and gives the fallback.
std::uint64_t count_argument(const util::Json& obj, std::string_view key, std::uint64_t fallback) {
  const auto v = non_negative_integer(obj, key);
  if (!v) return fallback;
  return std::min<std::uint64_t>(*v, static_cast<std::uint64_t>(INT64_MAX));
}

std::string optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (std::size_t pos = 0; pos < value->size();) {
    const std::size_t start = pos;
    // next_code_point moves `pos` past the character, so [start, pos) are its bytes; the loop ends
    // because of that step. Text that needs no escape is copied byte for byte.
    const char32_t cp = util::next_code_point(*value, pos);
    if (const auto esc = util::backslash_escape(cp); !esc.empty())
      out += esc;
    else if (cp < 0x20 || cp == 0x7f)
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else
      out.append(*value, start, pos - start);
  }
  return out + "\")";
}

std::string optional_count(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::uint64_t limit_arg(const util::Json& args, std::uint64_t fallback, std::uint64_t cap) {
  // With cap 100, 0 becomes 1 and 500 becomes 100, while -5 gives the fallback, which is not
  // clamped. `cap` must be at least 1, as std::clamp needs ordered bounds.
  if (auto limit = non_negative_integer(args, "limit")) return std::clamp<std::uint64_t>(*limit, 1, cap);
  return fallback;
}

std::uint64_t offset_arg(const util::Json& args) { return count_argument(args, "offset", 0); }

std::string paging_line(std::uint64_t offset, std::uint64_t returned, std::uint64_t total) {
  // Offset 20 with 20 returned of 45 reads "Showing 21-40 of 45" and offers offset=40; the next 5
  // reach 45 and give "". The zero test keeps an empty page from reading "21-20".
  if (returned == 0 || offset + returned >= total) return "";
  return fmt::format("\n\nShowing {}-{} of {}. Pass offset={} for the next page.", offset + 1, offset + returned, total,
                     offset + returned);
}

std::uint64_t count_member(const util::Json& obj, std::string_view key) {
  const auto count = non_negative_integer(obj, key).value_or(0);
  // An oversized count reads as 0 here, unlike count_argument, which clamps it.
  return count > static_cast<std::uint64_t>(INT64_MAX) ? 0 : count;
}

void ToolCall::log(std::string_view response) const {
  log_agent_activity(state.app(), agent, client_ip, tool, arguments_text, message, response);
}

// The redacted text is made once, so log and caller see the same error; `lead` goes to the caller
// alone.
ToolReply ToolCall::fail(std::string_view lead, const db::DbError& error) const {
  const std::string redacted = db::fmt_db_error_redacted(error);
  log("Error: " + redacted);
  return tool_error(std::string(lead) + redacted);
}

util::Json pagination_json(util::Json value, std::uint64_t total, std::uint64_t returned, std::uint64_t offset,
                           std::uint64_t limit) {
  if (!value.is_object()) return value;
  const std::uint64_t next = returned + offset;
  const bool truncated = next < total;
  value["total"] = total;
  value["returned"] = returned;
  value["offset"] = offset;
  value["limit"] = limit;
  value["truncated"] = truncated;
  // Offset 20 with 20 returned of 45 gives next_offset 40; once the total is reached it is null.
  value["next_offset"] = truncated ? util::Json(next) : util::Json(nullptr);
  return value;
}

util::Json page_json(std::string_view key, std::vector<util::Json> items, std::uint64_t total, std::uint64_t offset,
                     std::uint64_t limit) {
  // Taken before `items` is moved into the body.
  const std::uint64_t returned = items.size();
  util::Json body = util::Json::object();
  body["count"] = returned;
  body[std::string(key)] = util::Json(std::move(items));
  return pagination_json(std::move(body), total, returned, offset, limit);
}

void emit_vault_data_changed(const McpServerState& state, const std::vector<std::string>& areas, std::string_view tool,
                             std::string_view summary) {
  // Without an app handle there is nobody to notify, and the call does nothing.
  if (state.app()) platform::emit_vault_data_changed(*state.app(), areas, tool, summary);
}

}  // namespace mcp_server
