/*
 * Runs the fact store for an agent and shapes what comes back. A handler looks up the agent's
 * granted domains in the active database, passes them to the store with the request, and hands the
 * outcome to run_fact_query, which logs it, files an access request if a domain was refused, and
 * builds the reply. Batch proposals need an extra pass, because single items can be refused inside
 * an outcome that succeeded as a whole.
 */
#include "mcp_server/tools/facts.hpp"

#include <set>

#include <fmt/format.h>

#include "db/facts/fact_domains.hpp"
#include "db/facts/fact_listing.hpp"
#include "db/facts/fact_proposals.hpp"
#include "mcp_server/agent_identity.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"

namespace mcp_server {

using util::Json;

namespace {

// Stripped from the front of a store error so that the agent reads the cause first; text without
// exactly this prefix passes through unchanged.
constexpr std::string_view kQueryPrefix = "Query execution failed: ";

// A failed lookup yields an empty list, so callers cannot tell it from an agent with no granted
// domains.
std::vector<std::string> domains_of(const std::string& db_path, const std::string& agent) {
  auto domains = db::facts::agent_fact_domains(db_path, agent);
  return domains ? std::move(*domains) : std::vector<std::string>{};
}

// "Access denied: claimed agent '<agent>' lacks access to the '<domain>' fact
// domain; ..." ("any fact domain" for an empty domain).
std::string fact_domain_phrase(const std::string& agent, const std::string& domain) {
  const std::string what = domain.empty() ? "any fact domain" : "the '" + domain + "' fact domain";
  return "Access denied: claimed agent '" + agent + "' lacks access to " + what +
         "; ask the user to grant it under Agents -> Access -> Fact domains.";
}

}  // namespace

// The activity entry is written before the success and failure paths part, so both leave a trace.
// `outcome` is taken by value because its JSON is moved into the reply at the end.
ToolReply run_fact_query(const McpServerState& state, const std::string& agent, const std::string& client_ip,
                         const std::string& tool, const std::string& arguments_text, db::DbResult<Json> outcome,
                         bool notify) {
  std::string text, response, message;
  if (outcome) {
    // A result without a textual status, such as a plain listing, is logged as "Success: ok".
    const std::string status = outcome->contains("status") && (*outcome)["status"].is_string()
                                   ? (*outcome)["status"].get<std::string>()
                                   : "ok";
    response = "Success: " + status;
  } else {
    const std::string redacted = db::fmt_db_error_redacted(outcome.error());
    message = redacted.starts_with(kQueryPrefix) ? redacted.substr(kQueryPrefix.size()) : redacted;
    // The domain has to be parsed from the store's own wording before `message` is overwritten
    // with the phrase that tells the agent how to get access.
    if (auto domain = db::facts::denied_fact_domain(message)) {
      request_access(state, agent, "fact_domain", *domain, tool);
      message = fact_domain_phrase(agent, *domain);
      response = message;
    } else {
      // For a denial that names no domain, the log keeps the full error from "Access denied:"
      // onward; other failures are logged in redacted form.
      const std::string full = db::db_error_message(outcome.error());
      const auto at = full.find("Access denied:");
      response = at != std::string::npos ? full.substr(at) : "Error: " + redacted;
    }
    text = tool + " failed: " + message;
  }
  log_agent_activity(state.app(), agent, client_ip, tool, arguments_text, "Agent called " + tool, response);
  // Returning here keeps a failed call from sending a change notice, even when `notify` is true.
  if (!outcome) return tool_error_response(text, message);
  if (notify) {
    const bool proposal = tool == "propose_fact" || tool == "propose_facts";
    emit_vault_data_changed(state, {"facts", "graph"}, tool,
                            proposal ? "An agent proposed facts for your review (Facts page)" : "Agent called " + tool);
  }
  return tool_indented_success(std::move(*outcome));
}

ToolReply handle_get_facts(McpServerState& state, const std::string& agent, const std::string& client_ip,
                           Json arguments) {
  const std::string db_path = state.active_db_path();
  const auto domains = domains_of(db_path, agent);
  const auto args = db::facts::parse_get_facts_args(arguments);
  // Bad arguments become a failed outcome instead of an early return, so they are logged and
  // reported like a store failure.
  db::DbResult<Json> outcome =
      args ? db::facts::get_facts(db_path, *args, domains) : db::DbResult<Json>(std::unexpected(args.error()));
  return run_fact_query(state, agent, client_ip, "get_facts", util::dump_json(arguments), std::move(outcome), false);
}

ToolReply handle_propose_fact(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              Json arguments) {
  const std::string db_path = state.active_db_path();
  auto outcome = db::facts::propose_fact(db_path, arguments, agent, domains_of(db_path, agent));
  return run_fact_query(state, agent, client_ip, "propose_fact", util::dump_json(arguments), std::move(outcome), true);
}

ToolReply handle_propose_facts(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               Json arguments) {
  const std::string db_path = state.active_db_path();
  const Json* facts = arguments.is_object() && arguments.contains("facts") ? &arguments["facts"] : nullptr;
  if (!facts || !facts->is_array()) {
    return run_fact_query(state, agent, client_ip, "propose_facts", "0 facts",
                          std::unexpected(db::DbError::query("'facts' must be an array of fact proposals")), true);
  }
  const std::vector<Json> items(facts->begin(), facts->end());
  auto outcome = db::facts::propose_facts(db_path, items, agent, domains_of(db_path, agent));
  if (outcome && outcome->contains("results") && (*outcome)["results"].is_array()) {
    // A set, so five items refused for the same domain lead to one access request, not five.
    std::set<std::string> refused;
    for (auto& item : (*outcome)["results"]) {
      if (!item.is_object() || !item.contains("error") || !item["error"].is_string()) continue;
      if (auto domain = db::facts::denied_fact_domain(item["error"].get<std::string>())) {
        refused.insert(*domain);
        // Rewrites the error inside the outcome itself, so the reply shows the grant hint beside
        // the item it belongs to.
        item["error"] = fact_domain_phrase(agent, *domain);
      }
    }
    for (const auto& domain : refused) request_access(state, agent, "fact_domain", domain, "propose_facts");
  }
  // The logged count is the number submitted: five proposals with two refused still read "5
  // facts".
  return run_fact_query(state, agent, client_ip, "propose_facts", fmt::format("{} facts", items.size()),
                        std::move(outcome), true);
}

}  // namespace mcp_server
