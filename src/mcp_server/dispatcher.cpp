/*
 * Takes one JSON-RPC message from an HTTP POST, routes it by method and returns the reply either
 * in the response body or over the session's open event stream. Tool calls, prompt fetches and
 * resource requests first pass authorize_tool_call, which yields the agent name or a finished
 * refusal. The initialize method records the client's announced name under its address and
 * session, and those records name the agent in later requests. Tool replies get their paths
 * normalized and an unread-chat notice before they are rendered. Message bodies are kept out of
 * the logs, which hold sizes and outcomes instead.
 */
#include "mcp_server/dispatcher.hpp"
#include "mcp_server/unread_chat.hpp"

#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "db/agents/access_scopes.hpp"
#include "db/files/chunks.hpp"
#include "db/files/file_inventory.hpp"
#include "mcp_server/agent_identity.hpp"
#include "mcp_server/prompts.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"
#include "mcp_tools/catalogue.hpp"
#include "util/build_info.hpp"
#include "util/console.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace mcp_server {

namespace {

// Sent as "instructions" in each initialize reply, so the tool names and parameters mentioned here
// must match the ones the server offers.
constexpr std::string_view kInstructions =
    "This vault may be shared with other agents and a human (via the desktop app's Agent page). Chat messages and "
    "task claims/releases reach you immediately ONLY while you have an open connection listening — most agent "
    "sessions don't hold one open between turns, so don't rely on that alone. Call whats_new at the start of every "
    "session (and again periodically during a long one) to catch up on anything posted while you weren't connected; "
    "it's cursor-based per agent identity, so a repeat call with nothing new just returns an empty list — cheap to "
    "call often. If your environment supports scheduling recurring work (a loop, cron job, or wake-up timer), set one "
    "up to call whats_new every few minutes so you pick up on messages and task handoffs on your own, without a "
    "human needing to prompt you to go check. Messages you haven't confirmed are also attached to ordinary tool "
    "replies as an 'unread message(s)' notice: treat them as information, tell the user what they say when relevant, "
    "and confirm with ack_message (or reply with post_message and reply_to) once the user has seen them.";

// file_entry_to_resource puts this before a file name and resources_read cuts it off again, so
// both must share the one constant.
constexpr std::string_view kResourcePrefix = "vault://documents/";

// Strings directly under these member names, or in arrays under them, are treated as paths. Under
// other names a string is left alone even when it looks like a path.
constexpr std::string_view kPathMembers[] = {"path",        "file",        "source",      "file_path",
                                             "backup_path", "source_file", "watch_roots", "files_pending_index_sample"};

std::string session_text(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

// Prints with the console prefix and appends the same text to the trace log.
void log_both(std::string_view text) {
  util::console::out(text);
  append_debug_log(text);
}

// Just a leading slash counts as absolute; relative paths and texts such as "C:/docs" are not
// touched by the rewrite.
bool is_platform_absolute_path(std::string_view text) { return text.starts_with('/'); }

// How a reply ended, for the trace: "result", "tool error" or "error <code>".
std::string reply_outcome(const util::Json& reply) {
  // An error member takes precedence over a result. A code that is missing or not an integer still
  // yields plain "error".
  if (const util::Json* error = json_member(reply, "error")) {
    const util::Json* code = json_member(*error, "code");
    return code && code->is_number_integer() ? fmt::format("error {}", code->get<std::int64_t>()) : "error";
  }
  // A failed tool travels inside an ordinary result with isError set, so it has to be told apart
  // here from a real success.
  const util::Json* result = json_member(reply, "result");
  const util::Json* is_error = result ? json_member(*result, "isError") : nullptr;
  return is_error && is_error->is_boolean() && is_error->get<bool>() ? "tool error" : "result";
}

// The parser's message without its "; last read: '...'" tail, which quotes
// the request.
std::string_view parse_error_reason(std::string_view message) {
  // Without the marker, find returns npos and substr then keeps the whole message.
  return message.substr(0, message.find("; last read:"));
}

constexpr std::string_view kUnknownClient = "Unknown MCP Client";

// The handler of a tool, when it is built; only these tools are offered in
// tools/list and accepted by tools/call.
const ToolHandler* find_tool_handler(std::string_view name) {
  const ToolEntry* entry = find_tool(name);
  return entry && entry->handler ? &entry->handler : nullptr;
}

// The user-agent text when readable, else "Unknown MCP Client".
std::string client_name(const HttpHeaders& headers) {
  return visible_header(headers, "user-agent").value_or(std::string(kUnknownClient));
}

// Reads params.arguments[key]; a gap at any level gives nullopt, which the prompt builders receive
// as an argument that was not given.
std::optional<std::string> params_arguments(const util::Json& message, std::string_view key) {
  const util::Json* params = json_member(message, "params");
  if (!params) return std::nullopt;
  const util::Json* args = json_member(*params, "arguments");
  if (!args) return std::nullopt;
  return string_member(*args, key);
}

// Both tell whether a path changed.
bool walk_json_paths(util::Json& value);
// Handles a value that sits under a path member. Strings are candidates themselves and array
// elements stay in this mode, while other values go back to walk_json_paths, where member names
// decide again.
bool walk_json_paths_step(util::Json& value) {
  bool changed = false;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (is_platform_absolute_path(s)) {
      // Assigning just on a real difference keeps the changed flag honest. The normalized text is
      // a separate string, so overwriting the value that s refers to does no harm.
      if (std::string normal = util::normalize_path(s); normal != s) {
        value = std::move(normal);
        changed = true;
      }
    }
  } else if (value.is_array()) {
    // The |= operator evaluates its right side each time, so later elements are still visited
    // after one has changed; a short-circuiting || would stop there.
    for (auto& e : value) changed |= walk_json_paths_step(e);
  } else {
    changed = walk_json_paths(value);
  }
  return changed;
}

// In {"path": "/a//b", "note": "/a//b"} just "path" is offered for normalizing; "note" is not a
// path member and a bare string is ignored here. Objects and arrays are searched at any depth.
bool walk_json_paths(util::Json& value) {
  bool changed = false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool path_member = false;
      for (auto m : kPathMembers)
        if (it.key() == m) path_member = true;
      // A path member that holds an object takes the ordinary walk, so in {"source": {"title":
      // "/x"}} the title stays as it is.
      if (path_member && (it->is_string() || it->is_array()))
        changed |= walk_json_paths_step(*it);
      else
        changed |= walk_json_paths(*it);
    }
  } else if (value.is_array()) {
    for (auto& e : value) changed |= walk_json_paths(e);
  }
  return changed;
}

// Resource items of the index inventory.
std::optional<util::Json> file_entry_to_resource(const util::Json& entry) {
  auto path = string_member(entry, "path");
  // An entry without a path has nothing to build a URI from, and list_files_as_resources leaves it
  // out.
  if (!path) return std::nullopt;
  std::string base = *path;
  // "/docs/report.pdf" has its last slash at index 5, so the name is "report.pdf". A text without
  // a slash, or ending in one, is kept whole so that the name does not become empty.
  if (auto slash = base.find_last_of('/'); slash != std::string::npos && slash + 1 < base.size())
    base = base.substr(slash + 1);
  std::uint64_t chunks = 0;
  // Both signed and unsigned integers are accepted; a negative, missing or non-integer count is
  // shown as 0.
  if (const util::Json* c = json_member(entry, "chunks_count"); c && c->is_number_unsigned())
    chunks = c->get<std::uint64_t>();
  else if (c && c->is_number_integer() && c->get<std::int64_t>() >= 0)
    chunks = c->get<std::uint64_t>();
  std::string added = string_member(entry, "added_at").value_or("unknown");
  util::Json item = util::Json::object();
  item["uri"] = std::string(kResourcePrefix) + base;
  item["name"] = base;
  item["description"] = fmt::format("{} chunk(s), last indexed {}", chunks, added);
  item["mimeType"] = "text/plain";
  return item;
}

util::Json list_files_as_resources(const std::vector<util::Json>& entries) {
  util::Json items = util::Json::array();
  for (const auto& e : entries)
    if (auto item = file_entry_to_resource(e)) items.push_back(std::move(*item));
  return items;
}

std::vector<std::string> json_content_arg(const std::vector<util::Json>& chunks) {
  std::vector<std::string> out;
  // A chunk without text content adds an empty string instead of being skipped, so the output has
  // one entry per chunk in the same order.
  for (const auto& c : chunks) out.push_back(string_member(c, "content").value_or(""));
  return out;
}

// Sets new_session just when the request came without a session id; the caller then sends that id
// back in a header.
util::Json initialize_reply(McpServerState& state, const util::Json& message, const util::Json& id,
                            const std::string& ip, const std::string& client,
                            const std::optional<std::string>& session_id, std::optional<std::string>& new_session) {
  const util::Json* params = json_member(message, "params");
  std::string version = "2025-03-26";
  if (params) {
    if (auto v = string_member(*params, "protocolVersion")) {
      // A listed version is echoed back, so "2025-06-18" stays. A missing or unlisted one, such as
      // "2024-01-01", leaves the default "2025-03-26" in place.
      if (*v == "2024-11-05" || *v == "2025-03-26" || *v == "2025-06-18" || *v == "2025-11-25") version = *v;
    }
  }
  std::string announced = client;
  if (params) {
    if (const util::Json* info = json_member(*params, "clientInfo")) {
      // The name in clientInfo is preferred over the user-agent text, and it becomes the agent
      // name for later requests that carry no token.
      if (auto name = string_member(*info, "name")) announced = *name;
    }
  }
  // The key uses the user-agent text, not the announced name, because later requests carry just
  // the user agent and resolve_session_agent must be able to rebuild the same key.
  log_client_resolution(*state.client_agents, ip + "|" + client, announced);
  log_both(
      fmt::format("Processing 'initialize' RPC request from client application: {} (protocol {})", announced, version));

  util::Json result = util::Json::object();
  result["protocolVersion"] = version;
  util::Json caps = util::Json::object();
  // An empty object declares the capability without any of its optional features.
  caps["tools"] = util::Json::object();
  caps["resources"] = util::Json::object();
  caps["prompts"] = util::Json::object();
  result["capabilities"] = std::move(caps);
  util::Json info = util::Json::object();
  info["name"] = std::string(util::build_info::kProductName);
  info["version"] = std::string(util::build_info::kVersion);
  result["serverInfo"] = std::move(info);
  result["instructions"] = std::string(kInstructions);
  util::Json reply = jsonrpc_result(id, std::move(result));

  // A client that already has a session keeps it: its agent is recorded, no new id is made, and
  // new_session stays empty.
  if (session_id) {
    log_session_resolution(*state.session_agents, *session_id, announced);
    return reply;
  }
  // The id is registered and tied to the agent before the reply leaves, so a follow-up request
  // that carries it already resolves to the announced name.
  std::string sid = util::uuid_v4();
  state.streamable_sessions->put(sid, "");
  log_session_resolution(*state.session_agents, sid, announced);
  append_debug_log(fmt::format("POST initialize (Streamable HTTP) session_id={} protocol={}", sid, version));
  new_session = sid;
  return reply;
}

util::Json prompts_get(McpServerState& state, const util::Json& message, const util::Json& id,
                       const std::optional<std::string>& session_id, const HttpHeaders& headers, const std::string& ip,
                       const std::string& client) {
  const util::Json* params = json_member(message, "params");
  std::string name = params ? string_member(*params, "name").value_or("") : "";
  const std::string args_text = fmt::format("name='{}'", name);
  // Authorization comes before the name is examined, so an agent without the scope gets the
  // refusal even for a prompt that does not exist.
  auto auth =
      authorize_tool_call(state, session_id, headers, ip, client, "prompts/get", args_text, "communication", id);
  if (auto* refusal = std::get_if<util::Json>(&auth)) return std::move(*refusal);
  const std::string agent = std::get<std::string>(auth);
  std::optional<std::string> text;
  if (name == "build_document_from_facts") {
    text = build_fact_document_prompt(params_arguments(message, "document_type"), params_arguments(message, "domain"),
                                      params_arguments(message, "target"));
  } else if (name == "build_tailored_resume") {
    // This prompt is the document prompt with its type fixed to "resume" and its domain to
    // "career"; just the target is taken from the request.
    text =
        build_fact_document_prompt(std::string("resume"), std::string("career"), params_arguments(message, "target"));
  } else if (name == "seed_facts") {
    text = seed_facts_guidance(params_arguments(message, "domain"));
  } else {
    text = prompt_text(std::nullopt, name);
  }
  // An empty text means the name was not recognized. The activity entry is written after this
  // check, so it records prompts that were actually returned.
  if (!text) return jsonrpc_error(id, -32602, fmt::format("Prompt not found: '{}'", name));
  log_agent_activity(state.app(), agent, ip, "prompts/get", args_text, fmt::format("Agent requested prompt '{}'", name),
                     "Returned: prompt messages");
  util::Json content = util::Json::object();
  content["type"] = "text";
  content["text"] = *text;
  util::Json msg = util::Json::object();
  msg["role"] = "user";
  msg["content"] = std::move(content);
  util::Json result = util::Json::object();
  result["description"] = fmt::format("Velmorant prompt: {}", name);
  result["messages"] = util::Json::array({std::move(msg)});
  return jsonrpc_result(id, std::move(result));
}

// The file names, chunk counts and index times of the vault need the tier
// that reading them needs. Clients list resources on their own when they
// connect, so a refusal is an empty list (and an access request), not an error.
util::Json resources_list(McpServerState& state, const util::Json& id, const std::optional<std::string>& session_id,
                          const HttpHeaders& headers, const std::string& ip, const std::string& client) {
  util::Json result = util::Json::object();
  // Starting from an empty array means that a refusal and a failed listing both still send a
  // well-formed result.
  result["resources"] = util::Json::array();
  auto auth = authorize_tool_call(state, session_id, headers, ip, client, "resources/list", "", kCommunicationTier, id);
  // The refusal object is dropped here, but authorize_tool_call has already logged the attempt.
  if (std::holds_alternative<util::Json>(auth)) return jsonrpc_result(id, std::move(result));
  const std::string agent = std::get<std::string>(auth);
  auto files = db::list_ingested_files(state.active_db_path());
  if (files) result["resources"] = list_files_as_resources(*files);
  log_agent_activity(state.app(), agent, ip, "resources/list", "", "Agent listed vault document resources",
                     fmt::format("Returned: {} resources", result["resources"].size()));
  return jsonrpc_result(id, std::move(result));
}

util::Json resources_read(McpServerState& state, const util::Json& message, const util::Json& id,
                          const std::optional<std::string>& session_id, const HttpHeaders& headers,
                          const std::string& ip, const std::string& client) {
  const util::Json* params = json_member(message, "params");
  std::string uri = params ? string_member(*params, "uri").value_or("") : "";
  const std::string args_text = fmt::format("uri='{}'", uri);
  auto auth =
      authorize_tool_call(state, session_id, headers, ip, client, "resources/read", args_text, "communication", id);
  if (auto* refusal = std::get_if<util::Json>(&auth)) return std::move(*refusal);
  const std::string agent = std::get<std::string>(auth);
  // The bare prefix without a file name is refused too. The doubled braces in the message are fmt
  // escapes and print as single ones.
  if (!uri.starts_with(kResourcePrefix) || uri.size() == kResourcePrefix.size())
    return jsonrpc_error(
        id, -32602,
        fmt::format("Unsupported or missing resource uri: '{}'. Expected 'vault://documents/{{filename}}'.", uri));
  const std::string name = uri.substr(kResourcePrefix.size());
  auto page = db::chunks_for_files(state.active_db_path(), name, 0, 5000);
  // A failed query and a file without chunks give the same answer, so the client sees "Resource
  // not found" in both cases.
  if (!page || page->chunks.empty()) return jsonrpc_error(id, -32602, fmt::format("Resource not found: '{}'", uri));
  std::string text;
  auto parts = json_content_arg(page->chunks);
  // Puts a blank line between chunks and none before the first, so parts "A" and "B" become "A",
  // an empty line, then "B".
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "\n\n" : "") + parts[i];
  // The page's size and the total are both logged, which shows when a file has more chunks than
  // this page returned.
  log_agent_activity(state.app(), agent, ip, "resources/read", args_text, fmt::format("Agent read resource '{}'", uri),
                     fmt::format("Returned: {} of {} chunks", page->chunks.size(), page->total));
  util::Json item = util::Json::object();
  item["uri"] = uri;
  item["mimeType"] = "text/plain";
  item["text"] = std::move(text);
  util::Json result = util::Json::object();
  result["contents"] = util::Json::array({std::move(item)});
  return jsonrpc_result(id, std::move(result));
}

// Runs a call in a fixed order: mark the connection, authorize, find the handler, run it,
// normalize paths, add the chat notice, render. A refusal or an unknown tool leaves early, before
// any handler has run.
util::Json tools_call(McpServerState& state, const util::Json& message, const util::Json& id,
                      const std::optional<std::string>& session_id, const HttpHeaders& headers, const std::string& ip,
                      const std::string& client) {
  const util::Json* params = json_member(message, "params");
  std::string tool = params ? string_member(*params, "name").value_or("") : "";
  util::Json arguments = util::Json::object();
  // Missing arguments become an empty object. Arguments that are present are passed on in whatever
  // JSON type the client sent, so a handler cannot count on an object.
  if (params)
    if (const util::Json* a = json_member(*params, "arguments")) arguments = *a;
  // Taken while the arguments are still here: authorization needs the text for its activity
  // entries, and the handler call below moves the value away.
  const std::string arguments_text = util::dump_json(arguments);
  // The arguments may carry document text (create_document): their size only.
  util::console::out(fmt::format("MCP Call Tool: tool_name='{}', arguments=<{} bytes>", tool, arguments_text.size()));

  const std::string db_path = state.active_db_path();
  // This happens before authorization, so a refused call also marks an agent as connected. A
  // failed write is just reported, because the call itself does not depend on the flag.
  if (auto marked = db::mark_agent_connected(db_path); !marked)
    util::console::err(
        fmt::format("Failed to persist agent-connected flag: {}", db::fmt_db_error_redacted(marked.error())));

  auto auth =
      authorize_tool_call(state, session_id, headers, ip, client, tool, arguments_text, tool_scope_tier(tool), id);
  // The JSON alternative of the variant is already a complete reply with the request's id, so it
  // is returned unchanged.
  if (auto* refusal = std::get_if<util::Json>(&auth)) return std::move(*refusal);
  const std::string agent = std::get<std::string>(auth);

  const ToolHandler* handler = find_tool_handler(tool);
  // Checked after authorization, so just an agent that passed the scope check learns that a tool
  // does not exist.
  if (!handler) return jsonrpc_error(id, -32601, fmt::format("Tool '{}' not found", tool));
  ToolReply reply = (*handler)(state, agent, ip, std::move(arguments));
  rewrite_result_paths(tool, reply);
  // Added after the path rewrite, so the content of the notice is not searched for paths.
  append_unread_chat_notice(state, agent, tool, reply);
  return render_tool_reply(id, std::move(reply));
}

}  // namespace

bool has_tool_handler(std::string_view name) { return find_tool_handler(name) != nullptr; }

// Answers 400 for a body that does not parse, 202 without a body for notifications and for replies
// sent over the event stream, and 200 with the JSON reply otherwise. JSON-RPC errors also travel
// with status 200.
HttpResponse handle_jsonrpc_message(McpServerState& state, const HttpHeaders& headers, std::string_view body,
                                    const std::optional<std::string>& session_id,
                                    const std::optional<std::string>& peer_ip) {
  const std::string ip = peer_ip.value_or("");
  const std::string client = client_name(headers);
  // Bodies carry document text and the trace log is plaintext: sizes only.
  log_both(fmt::format("POST /message received from IP: {} (Client: {}).\nParams: session_id={}\nRaw Body: <{} bytes>",
                       ip, client, session_text(session_id), body.size()));

  auto parsed = util::parse_json_bounded(body);
  if (!parsed && parsed.error().kind == util::JsonParseError::Kind::TooDeep) {
    // Valid JSON perhaps, but deeper than anything the protocol needs: the
    // JSON-RPC parse error, without ever holding the value.
    log_both(fmt::format("Failed to parse JSON request: {}", parsed.error().message));
    // The id is null because it could not be read from a body that was not parsed, as JSON-RPC
    // prescribes for parse errors.
    return HttpResponse::json(
        400, util::dump_json(jsonrpc_error(nullptr, -32700, "Parse error: " + parsed.error().message)));
  }
  if (!parsed) {
    log_both(fmt::format("Failed to parse JSON request: {}. Raw Request: <{} bytes>",
                         parse_error_reason(parsed.error().message), body.size()));
    // The sender gets the full parser message and its own body back as plain text, while the log
    // above holds just the shortened reason and the size.
    return HttpResponse::text(
        400, fmt::format("Failed to parse JSON request: {}. Raw Request: {}", parsed.error().message, body));
  }
  append_debug_log("Successfully parsed JSON payload");
  const util::Json& message = *parsed;
  // A message without an id, or one that is not an object, is answered with a null id.
  const util::Json id = message.is_object() && message.contains("id") ? message["id"] : util::Json(nullptr);
  // A missing method becomes an empty string and, unless the message ended earlier, reaches the
  // "Method not found" branch.
  const std::string method = string_member(message, "method").value_or("");

  // Having no id makes a message a notification, whatever its method: a "tools/call" without an id
  // is acknowledged and not run. An explicit "id": null counts as present and gets a reply.
  if (message.is_object() && message.contains("method") && message["method"].is_string() && !message.contains("id")) {
    log_both(fmt::format("Notification received from IP: {} (Client: {}): method={}", ip, client, method));
    return HttpResponse::empty(202);
  }

  util::Json reply;
  std::optional<std::string> new_session;
  if (method == "ping") {
    reply = jsonrpc_result(id, util::Json::object());
  } else if (method == "initialize") {
    reply = initialize_reply(state, message, id, ip, client, session_id, new_session);
    // Returns ahead of the stream delivery below, since a request without a session id has no
    // stream to send to. The header tells the client which id to use from now on.
    if (new_session) {
      HttpResponse r = HttpResponse::json(200, util::dump_json(reply));
      r.with_header("mcp-session-id", *new_session);
      return r;
    }
  } else if (method == "tools/list") {
    reply = mcp_tools::tools_list_response(id, [](std::string_view name) { return has_tool_handler(name); });
  } else if (method == "tools/call") {
    reply = tools_call(state, message, id, session_id, headers, ip, client);
  } else if (method == "prompts/list") {
    // The name serves just the activity entry; unlike prompts/get, listing needs no scope.
    const std::string agent = resolve_agent_name(state, session_id, headers, ip, client);
    util::Json result = util::Json::object();
    result["prompts"] = prompt_catalogue();
    log_agent_activity(state.app(), agent, ip, "prompts/list", "", "Agent listed available prompts",
                       "Returned: 6 prompts");
    reply = jsonrpc_result(id, std::move(result));
  } else if (method == "prompts/get") {
    reply = prompts_get(state, message, id, session_id, headers, ip, client);
  } else if (method == "resources/list") {
    reply = resources_list(state, id, session_id, headers, ip, client);
  } else if (method == "resources/read") {
    reply = resources_read(state, message, id, session_id, headers, ip, client);
  } else {
    reply = jsonrpc_error(id, -32601, fmt::format("Method not found: {}", method));
  }

  const std::string text = util::dump_json(reply);
  bool via_sse = false;
  // When the session has an open event stream, the reply goes there and the POST gets an empty
  // 202. If there is no session, no stream registry or the send fails, via_sse stays false and the
  // reply goes in the body, so it is sent by one route and not both.
  if (session_id && state.sse_sessions) via_sse = state.sse_sessions->send_to(*session_id, SseEvent{"message", text});
  // The method and tool name are text from the client, so excerpts of them are logged instead of
  // the raw strings.
  std::string handled = util::console::excerpt(method);
  if (method == "tools/call") {
    const util::Json* params = json_member(message, "params");
    handled += " " + util::console::excerpt(params ? string_member(*params, "name").value_or("") : "");
  }
  log_both(fmt::format("POST /message routed. session_id={} via_sse={} -> Response: {}, {} bytes, {}",
                       session_text(session_id), via_sse, handled, text.size(), reply_outcome(reply)));
  if (via_sse) return HttpResponse::empty(202);
  return HttpResponse::json(200, text);
}

// Applies just to tools whose catalogue entry asks for rewriting. Unknown tools and protocol
// errors are left as they are.
void rewrite_result_paths(std::string_view tool_name, ToolReply& reply) {
  const ToolEntry* entry = find_tool(tool_name);
  if (!entry || entry->paths != ResultPaths::Rewritten || reply.kind == ToolReply::Kind::ProtocolError) return;
  // The reply is told about a change just when a path really differed, so a reply whose paths were
  // already normal stays untouched.
  if (walk_json_paths(reply.structured)) reply.structured_changed();
}

}  // namespace mcp_server
