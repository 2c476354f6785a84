// Agent, access and chat commands of the Agents view: connecting the agent
// desktop apps, the registry with its scope tiers, tokens, access requests,
// and the user's side of the chat (as the agent id "human").
#include <fmt/format.h>

#include "db/agents/access_requests.hpp"
#include "db/agents/access_scopes.hpp"
#include "db/agents/agent_removal.hpp"
#include "db/agents/agent_tokens.hpp"
#include "db/agents/chat_messages.hpp"
#include "db/facts/fact_domains.hpp"
#include "db/schema.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "agent_setup/agent_apps.hpp"
#include "mcp_server/agent_identity.hpp"
#include "mcp_server/tools/chat.hpp"
#include "util/hash.hpp"

namespace app {

namespace {

// The access-request notices need only the application handle.
mcp_server::McpServerState notice_state(const CommandContext& ctx) {
  mcp_server::McpServerState state;
  state.app_handle = ctx.app;
  return state;
}

// After a decision: the event with the pending count, and the tray title.
void announce_pending(const CommandContext& ctx, const std::string& db_path) {
  std::int64_t pending = 0;
  if (auto conn = db::open_connection(db_path))
    pending = db::access_requests::count_pending(*conn).value_or(0);
  mcp_server::notify_access_request(notice_state(ctx), pending, std::nullopt);
}

// A grant made on the agent's row answers the requests that asked for it.
template <typename T>
CommandResult settle_after_grant(db::DbResult<T> granted, const CommandContext& ctx, const std::string& db_path,
                                 const std::string& agent_id) {
  if (granted) {
    if (auto settled = db::access_requests::settle_granted(db_path, agent_id); settled && *settled > 0)
      announce_pending(ctx, db_path);
  }
  return answer(std::move(granted));
}

constexpr const char* kConnectTokenLabel = "Written into the app's configuration by Connect";

// Revokes the agent's connection tokens other than `kept` (a token's id is
// its digest); with nothing kept, every one.
void revoke_connection_tokens(const std::string& db_path, const std::string& agent_id,
                              const std::optional<std::string>& kept) {
  auto tokens = db::list_agent_tokens(db_path);
  if (!tokens) return;
  const std::string kept_id = kept ? util::sha256_hex(*kept) : std::string();
  for (const auto& t : *tokens) {
    if (t["agent_id"] != agent_id || t["label"] != kConnectTokenLabel || !t["revoked_at"].is_null()) continue;
    if (t["token_id"] == kept_id) continue;
    (void)db::revoke_agent_token(db_path, t["token_id"].get<std::string>());
  }
}

}  // namespace

CommandResult cmd_detect_installed_agents(const util::Json&, const CommandContext&) {
  util::Json list = util::Json::array();
  for (const auto& agent : agent_setup::detect_installed_agents()) list.push_back(util::Json(agent));
  return list;
}

CommandResult cmd_connect_agent(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(agent_id, args::text(args, "connect_agent", "agentId"));
  VELMORANT_ARG(streamable, args::text(args, "connect_agent", "streamableHttpUrl"));
  VELMORANT_ARG(sse, args::text(args, "connect_agent", "sseUrl"));
  // An app whose entry can carry a header gets a token of its own, under the
  // app's id as agent name: that name is then refused to anyone who only
  // claims it. Its earlier connection tokens are revoked once the new one is
  // written, so the file holds the one valid token. Before a database is open
  // the entry is written without a token and no database is touched (opening
  // one would create it).
  std::optional<std::string> token;
  const std::string db_path = copy_paths(ctx).db_path;
  const bool tokened =
      agent_setup::agent_app_carries_header(agent_id) && !db_path.empty() && db::database_initialized(db_path);
  if (tokened) {
    auto created = db::create_agent_token(db_path, agent_id, std::string(kConnectTokenLabel));
    if (!created) return std::unexpected("Failed to create the agent's token: " + db::fmt_db_error_redacted(created.error()));
    token = std::move(*created);
  }
  auto written = agent_setup::write_agent_config(agent_id, streamable, sse, token);
  if (tokened) revoke_connection_tokens(db_path, agent_id, written ? token : std::nullopt);
  if (!written) return std::unexpected(written.error());
  return *written;
}

CommandResult cmd_reopen_agent(const util::Json& args, const CommandContext&) {
  VELMORANT_ARG(agent_id, args::text(args, "reopen_agent", "agentId"));
  if (auto launched = agent_setup::launch_agent_app(agent_id); !launched) return std::unexpected(launched.error());
  return nullptr;
}

CommandResult cmd_get_agent_ever_connected(const util::Json&, const CommandContext& ctx) {
  return answer(db::agent_ever_connected(copy_paths(ctx).db_path));
}

CommandResult cmd_list_agent_scopes(const util::Json&, const CommandContext& ctx) {
  return answer(db::list_agent_scopes(copy_paths(ctx).db_path));
}

CommandResult cmd_update_agent_scope(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(agent_id, args::text(args, "update_agent_scope", "agentId"));
  VELMORANT_ARG(profile, args::flag(args, "update_agent_scope", "profileScope"));
  VELMORANT_ARG(communication, args::flag(args, "update_agent_scope", "communicationScope"));
  VELMORANT_ARG(full_rw, args::flag(args, "update_agent_scope", "fullRwScope"));
  const auto db_path = copy_paths(ctx).db_path;
  return settle_after_grant(db::upsert_access_scope(db_path, agent_id, profile, communication, full_rw), ctx, db_path,
                            agent_id);
}

CommandResult cmd_delete_agent_scope(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(agent_id, args::text(args, "delete_agent_scope", "agentId"));
  return answer(db::delete_agent_scope(copy_paths(ctx).db_path, agent_id));
}

CommandResult cmd_set_agent_fact_domains(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(agent_id, args::text(args, "set_agent_fact_domains", "agentId"));
  VELMORANT_ARG(domains, args::text_list(args, "set_agent_fact_domains", "domains"));
  const auto db_path = copy_paths(ctx).db_path;
  return settle_after_grant(db::facts::set_agent_fact_domains(db_path, agent_id, domains), ctx, db_path, agent_id);
}

CommandResult cmd_list_agent_tokens(const util::Json&, const CommandContext& ctx) {
  return answer(db::list_agent_tokens(copy_paths(ctx).db_path));
}

CommandResult cmd_create_agent_token(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(agent_id, args::text(args, "create_agent_token", "agentId"));
  VELMORANT_ARG(label, args::optional_text(args, "create_agent_token", "label"));
  return answer(db::create_agent_token(copy_paths(ctx).db_path, agent_id, label));
}

CommandResult cmd_revoke_agent_token(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(token_id, args::text(args, "revoke_agent_token", "tokenId"));
  return answer(db::revoke_agent_token(copy_paths(ctx).db_path, token_id));
}

CommandResult cmd_list_access_requests(const util::Json&, const CommandContext& ctx) {
  auto pending = db::access_requests::list_pending(copy_paths(ctx).db_path);
  if (!pending) return std::unexpected(db::fmt_db_error_redacted(pending.error()));
  mcp_server::notification_title(notice_state(ctx), static_cast<std::int64_t>(pending->size()));
  return util::Json(std::move(*pending));
}

CommandResult cmd_approve_access_request(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(args, "approve_access_request", "id"));
  VELMORANT_ARG(domain, args::optional_text(args, "approve_access_request", "domain"));
  const auto db_path = copy_paths(ctx).db_path;
  auto approved = db::access_requests::approve_access_request(db_path, id, domain);
  // The Access tab shows the store's own refusal ("no such access request").
  if (!approved) return std::unexpected(db::db_error_message(approved.error()));
  announce_pending(ctx, db_path);
  return std::move(*approved);
}

CommandResult cmd_deny_access_request(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(args, "deny_access_request", "id"));
  const auto db_path = copy_paths(ctx).db_path;
  if (auto denied = db::access_requests::deny_access_request(db_path, id); !denied)
    return std::unexpected(db::db_error_message(denied.error()));
  announce_pending(ctx, db_path);
  return nullptr;
}

CommandResult cmd_list_chat_messages(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(limit, args::count(args, "list_chat_messages", "limit"));
  VELMORANT_ARG(before, args::optional_text(args, "list_chat_messages", "before"));
  auto page = db::list_chat_messages(copy_paths(ctx).db_path, limit, before);
  if (!page) return std::unexpected(db::fmt_db_error_redacted(page.error()));
  return util::Json(std::move(page->messages));
}

CommandResult cmd_get_chat_receipts(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(ids, args::text_list(args, "get_chat_receipts", "messageIds"));
  return answer(db::get_chat_receipts(copy_paths(ctx).db_path, ids));
}

CommandResult cmd_post_chat_message_as_human(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(body, args::text(args, "post_chat_message_as_human", "body"));
  VELMORANT_ARG(reply_to, args::optional_text(args, "post_chat_message_as_human", "replyTo"));
  auto posted = db::post_chat_message(copy_paths(ctx).db_path, std::string(db::kHumanAgentId), body, reply_to);
  if (!posted) return std::unexpected(db::chat_error_text(posted.error()));
  mcp_server::announce_chat_message(ctx.app.get(), *posted);
  return std::move(*posted);
}

}  // namespace app
