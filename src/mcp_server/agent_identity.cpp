/*
 * Works out which agent is behind a request, checks that agent's scope against the tier a tool
 * needs, and turns a missing scope into a recorded access request and a desktop notice. A verified
 * bearer token decides the name first, then the session map, then the address-and-client map, then
 * the client text itself. Authorization builds on that order and adds a refusal for names that
 * have a token which the request did not present. Both maps live in McpServerState and are filled
 * by the two logging functions, so what they store steers how later requests are named.
 */
#include "mcp_server/agent_identity.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "db/agents/access_requests.hpp"
#include "db/agents/access_scopes.hpp"
#include "db/agents/agent_tokens.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace mcp_server {

namespace {


// Covers U+0000 to U+001F and U+007F to U+009F, so tabs and line breaks count as controls too and
// a notice text stays on one line.
bool is_notice_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// Only the presence of the preferred id is tested, so an empty preferred string still wins over
// the header.
std::optional<std::string> session_id_header(const std::optional<std::string>& preferred, const HttpHeaders& headers) {
  if (preferred) return preferred;
  return visible_header(headers, "mcp-session-id");
}

namespace {

// A missing, malformed or unknown token and a failed lookup all give nullopt, so callers cannot
// tell them apart and go on to the session and client maps.
std::optional<std::string> bearer_token_agent(const HttpHeaders& headers, const std::string& db_path) {
  auto value = headers.get("authorization");
  if (!value || value->empty() || !is_visible_ascii(*value)) return std::nullopt;
  // "Bearer " is 7 characters, which is why the token starts at offset 7. Just these two spellings
  // are accepted; "BEARER x" counts as no token at all.
  if (value->size() < 7 || !(value->starts_with("Bearer ") || value->starts_with("bearer "))) return std::nullopt;
  auto agent = db::verify_agent_token(db_path, std::string(value->substr(7)));
  // Two layers are unwrapped: the outer one is empty when the lookup failed, the inner one when no
  // agent matches the token.
  if (!agent || !*agent) return std::nullopt;
  return **agent;
}

// Goes from the most specific source to the least. A session id that the map does not know falls
// through to the address-and-client key, and the client text is the last resort, so the caller
// gets a name in every case.
std::string resolve_session_agent(const BoundedMap& session_agents, const BoundedMap& client_agents,
                                  const std::optional<std::string>& query_session_id, const HttpHeaders& headers,
                                  const std::string& ip_text, const std::string& client_text) {
  if (auto id = session_id_header(query_session_id, headers)) {
    if (auto agent = session_agents.get(*id)) return *agent;
  }
  // The key must have the same "address|client" form that initialize_reply stores, or the lookup
  // misses.
  if (auto agent = client_agents.get(ip_text + "|" + client_text)) return *agent;
  return client_text;
}

}  // namespace

// Gives a name without any scope check or token-protection check; the prompts/list branch uses it
// to label its activity entry.
std::string resolve_agent_name(const McpServerState& state, const std::optional<std::string>& query_session_id,
                               const HttpHeaders& headers, const std::string& ip_text, const std::string& client_text) {
  if (auto agent = bearer_token_agent(headers, state.active_db_path())) return *agent;
  return resolve_session_agent(*state.session_agents, *state.client_agents, query_session_id, headers, ip_text,
                               client_text);
}

// There are two gates in order: a name without a presented token must not be a protected one, then
// the agent must hold the tier. A refusal at the first gate returns before the scope row is
// touched and leaves no access request; one at the second gate does leave one.
std::variant<std::string, util::Json> authorize_tool_call(
    const McpServerState& state, const std::optional<std::string>& query_session_id, const HttpHeaders& headers,
    const std::string& ip_text, const std::string& client_text, const std::string& tool_name,
    const std::string& arguments_text, std::string_view tier, const util::Json& request_id) {
  const std::string db_path = state.active_db_path();
  std::string agent;
  if (auto token_agent = bearer_token_agent(headers, db_path)) {
    agent = *token_agent;
    // The chain is resolved here just for the drift trace; the token's agent stands whatever the
    // maps say.
    std::string chain = resolve_session_agent(*state.session_agents, *state.client_agents, query_session_id, headers,
                                              ip_text, client_text);
    if (chain != agent)
      debug_line(fmt::format("bearer token vs. session/IP chain for '{}'", tool_name),
                 fmt::format("previously resolved to agent '{}', now '{}'", chain, agent));
  } else {
    agent = resolve_session_agent(*state.session_agents, *state.client_agents, query_session_id, headers, ip_text,
                                  client_text);
    auto has_token = db::agent_has_token(db_path, agent);
    // A failed lookup counts as protected, so a database error refuses the claimed name instead of
    // letting it through.
    if (!has_token || *has_token) {
      std::string reply = fmt::format(
          "Access denied: the agent name '{}' is protected by a token. Send its bearer token (Authorization: Bearer "
          "<token>) — a request that only claims the name is refused.",
          agent);
      log_agent_activity(state.app(), agent, ip_text, tool_name, arguments_text,
                         fmt::format("Request claiming token-protected agent '{}' refused: no valid token", agent),
                         reply);
      return jsonrpc_error(request_id, -32001, reply);
    }
  }
  bool granted = false;
  if (auto touched = db::touch_access_scope(db_path, agent, ip_text); touched) {
    // The touch reads the row back; its flags answer the tier question without
    // another connection (full_rw stands for every tier).
    const util::Json& row = touched->row;
    // With tier "communication", a row that has just profile_scope is denied, while full_rw_scope
    // passes. A tier that is neither "communication" nor "profile" can be granted here by
    // full_rw_scope alone.
    granted = row.value("full_rw_scope", false) ||
              (tier == "communication" && row.value("communication_scope", false)) ||
              (tier == "profile" && row.value("profile_scope", false));
  } else {
    std::fputs(fmt::format("[Velmorant] Failed to look up/create agent scope for '{}': {}\n", agent,
                           db::fmt_db_error_redacted(touched.error()))
                   .c_str(),
               stderr);
    // When the touch fails, a plain read still decides. If that read fails as well, granted ends
    // up false and the call is denied.
    auto looked_up = db::get_access_scopes(db_path, agent, std::string(tier));
    granted = looked_up && *looked_up;
  }
  if (granted) return agent;

  std::string reply = fmt::format(
      "Access denied: agent '{}' lacks '{}' scope for '{}'. Grant it in Velmorant's Agents page (Access tab).", agent,
      tier, tool_name);
  log_agent_activity(state.app(), agent, ip_text, tool_name, arguments_text,
                     fmt::format("Agent '{}' denied '{}' scope", agent, tier), reply);
  // The tier becomes the request's target, which access_request_description later puts into words.
  // Nothing comes back from this call, so the refusal is sent however the recording ends.
  request_access(state, agent, "scope", std::string(tier), tool_name);
  return jsonrpc_error(request_id, -32001, reply);
}

void log_session_resolution(BoundedMap& session_agents, const std::string& session_id, const std::string& agent) {
  // The callback gets the value held before the update. A first entry or an unchanged agent leaves
  // no trace.
  session_agents.update(session_id, agent, [&](const std::optional<std::string>& previous) {
    if (previous && *previous != agent)
      debug_line(fmt::format("session '{}'", session_id),
                 fmt::format("previously resolved to agent '{}', now '{}'", *previous, agent));
  });
}

// The identity key has to be the "address|client" text that resolve_session_agent looks up.
void log_client_resolution(BoundedMap& client_agents, const std::string& identity_key, const std::string& agent) {
  client_agents.update(identity_key, agent, [&](const std::optional<std::string>& previous) {
    if (previous && *previous != agent)
      debug_line(fmt::format("IP+user-agent '{}'", identity_key),
                 fmt::format("previously resolved to agent '{}', now '{}'", *previous, agent));
  });
}

std::string truncate_for_notice(std::string_view text) {
  std::string cleaned;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // next_code_point moves pos past one character, so the bytes from start to pos are copied or
    // dropped as a whole and a multi-byte character is not split. Controls go before the
    // shortening and so do not use up the 60 characters.
    char32_t cp = util::next_code_point(text, pos);
    if (is_notice_control(cp)) continue;
    cleaned.append(text.substr(start, pos - start));
  }
  return util::shorten_chars(cleaned, 60);
}

// Kind "fact_domain" with target "career" gives "the 'career' fact domain"; kind "scope" with
// target "profile" gives "profile access". Targets without a fixed phrase are quoted after
// truncate_for_notice, as they may hold arbitrary text.
std::string access_request_description(std::string_view kind, std::string_view target) {
  if (kind == "fact_domain") {
    if (target.empty()) return "access to fact domains";
    return fmt::format("the '{}' fact domain", truncate_for_notice(target));
  }
  if (target == "full_rw") return "full read/write access";
  if (target == "profile") return "profile access";
  if (target == "communication") return "communication access (search, facts, tasks)";
  return fmt::format("'{}' access", truncate_for_notice(target));
}

// A count of 1 gives "1 access request waiting", 3 gives "3 access requests waiting", and zero or
// less gives the bare title without a count.
std::string notification_title_text(std::int64_t count) {
  if (count <= 0) return "Velmorant Rozor";
  return fmt::format("Velmorant Rozor — {} access request{} waiting", count, count == 1 ? "" : "s");
}

util::HookSlot<std::function<void(const std::string&)>> tray_tooltip_hook;

void notification_title(const McpServerState& /*state*/, std::int64_t count) {
  tray_tooltip_hook.call(notification_title_text(count));
}

// The event and the tray title go out on each call so that the pending count stays current; the
// desktop notification also needs a pair and an app.
void notify_access_request(const McpServerState& state, std::int64_t pending, const std::optional<NoticePair>& pair) {
  util::Json payload = util::Json::object();
  payload["pending"] = pending;
  if (pair) {
    payload["agent_id"] = pair->agent_text;
    payload["wants"] = pair->description;
  }
  if (state.app()) state.app()->emit("access-request", payload);
  notification_title(state, pending);
  if (!pair || !state.app()) return;
  // The notifier the shell installs registers the notification identity on
  // its first use, plays the default sound and brings the window forward on a click.
  auto shown = state.app()->notify("Agent requesting access",
                                   fmt::format("\"{}\" wants {}. Click to review.", pair->agent_text, pair->description));
  // A notification that cannot be shown is just reported on the console; the event has already
  // been emitted by then.
  if (!shown) {
    util::console::err(
        fmt::format("Failed to show access-request notification for '{}': {}", pair->agent_text, shown.error()));
  }
}

void request_access(const McpServerState& state, const std::string& agent, const std::string& kind,
                    const std::string& target, const std::string& tool) {
  auto recorded = db::access_requests::record_access_request(state.active_db_path(), agent, kind, target, tool);
  // If nothing could be recorded, there is no new count to announce, so the event, title and
  // notification are all skipped.
  if (!recorded) return;
  std::optional<NoticePair> pair;
  // The record's notify flag decides whether a pair is built, and so whether a notification pops
  // up. Without it the pending count is still passed on.
  if (recorded->notify) pair = NoticePair{truncate_for_notice(agent), access_request_description(kind, target)};
  notify_access_request(state, recorded->pending, pair);
}

}  // namespace mcp_server
