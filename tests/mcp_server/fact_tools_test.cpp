// The fact tools through the real connector: domain grants, proposals, the
// user's confirmation through the command layer and the agent's read-back.
#include <gtest/gtest.h>

#include "connector_fixture.hpp"
#include "db/facts/fact_domains.hpp"
#include "db/facts/fact_review.hpp"

namespace {

using util::Json;

// Tool calls go out as JSON-RPC requests whose User-Agent names the agent, so grants and refusals
// belong to that name. The tests check each step from two sides: the reply the agent gets, and the
// rows or events that the call leaves behind.
class FactTools : public mcp_test::ConnectorTest {
 protected:
  // The tool's reply for one call, as the agent named `agent` sees it.
  Json call(const std::string& agent, const std::string& tool, const Json& arguments) {
    const Json body = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    return rpc_json(body.dump(), {{"User-Agent", agent}});
  }
  // Works for tool results, including those with isError set. The reply must hold at least one
  // content item.
  static std::string text(const Json& reply) { return reply["result"]["content"][0]["text"]; }
  std::int64_t pending_requests(const std::string& agent, const std::string& target) {
    return std::stoll(scalar("SELECT COUNT(*) FROM agent_access_requests WHERE agent_id = '" + agent +
                             "' AND kind = 'fact_domain' AND target = '" + target + "'"));
  }
  const Json kProposal = {{"domain", "career"}, {"kind", "role"}, {"statement", "Staff engineer at Acme"},
                          {"sources", {{{"file", "notes/cv.md"}}}}};
};

TEST_F(FactTools, ProposalsNeedADomainAndConfirmedFactsReachTheAgent) {
  grant("writer", true);
  Json refused = call("writer", "propose_fact", kProposal);
  // A refusal arrives as a tool result flagged isError, not as a JSON-RPC error, so its text can
  // tell the agent what to ask for.
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(text(refused), "propose_fact failed: Access denied: claimed agent 'writer' lacks access to the 'career' "
                           "fact domain; ask the user to grant it under Agents -> Access -> Fact domains.");
  // The refused call also files one access request for the user to decide on.
  EXPECT_EQ(pending_requests("writer", "career"), 1);

  // Only the grant changes here; the same proposal is sent again and now gets through.
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db_path_, "writer", {"career"}));
  Json stored = call("writer", "propose_fact", kProposal);
  ASSERT_EQ(stored["result"]["structuredContent"]["status"], "proposed") << stored.dump();
  const std::string id = stored["result"]["structuredContent"]["fact"]["id"];
  EXPECT_EQ(events("vault-data-changed").back().payload["summary"], "An agent proposed facts for your review (Facts page)");
  // A proposed fact stays out of get_facts, even for the agent that proposed it, until it is
  // confirmed.
  EXPECT_EQ(call("writer", "get_facts", Json::object())["result"]["structuredContent"]["total"], 0);

  // Confirms through the database function under the desktop actor, using the id from the
  // proposal's reply.
  ASSERT_TRUE(db::facts::confirm_fact(db_path_, id, nullptr, db::facts::kActorDesktop));
  const Json got = call("writer", "get_facts", {{"format", "compact"}})["result"]["structuredContent"];
  ASSERT_EQ(got["total"], 1);
  EXPECT_EQ(got["facts"][0]["statement"], "Staff engineer at Acme");
  EXPECT_EQ(text(call("writer", "get_facts", {{"format", "xml"}})),
            "get_facts failed: format must be 'full' or 'compact'");
}

TEST_F(FactTools, BatchesRewriteRefusedItemsAndAskOncePerDomain) {
  grant("batcher", true);
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db_path_, "batcher", {"career"}));
  Json health = kProposal, money = kProposal;
  health["domain"] = "health";
  money["domain"] = "money";
  // Shares the health domain but has another statement, so two different items are refused over
  // one domain.
  Json health2 = health;
  health2["statement"] = "Runs";
  Json reply = call("batcher", "propose_facts", {{"facts", {health, money, health2, kProposal}}});
  // A reference into reply, which must stay alive and unchanged while body is used.
  const Json& body = reply["result"]["structuredContent"];
  // Only career is granted, so both health items and the money item fail while the unchanged
  // kProposal is stored: 3 errors, 1 proposed.
  EXPECT_EQ(body["errors"], 3);
  EXPECT_EQ(body["proposed"], 1);
  // Results keep the order of the input, so index 1 is the money item.
  EXPECT_EQ(body["results"][1]["error"], "Access denied: claimed agent 'batcher' lacks access to the 'money' fact "
                                         "domain; ask the user to grant it under Agents -> Access -> Fact domains.");
  // Two health items were refused, yet one request is on file.
  EXPECT_EQ(pending_requests("batcher", "health"), 1);
  EXPECT_EQ(pending_requests("batcher", "money"), 1);
  // An object in place of the array fails the whole call instead of counting as an item error.
  EXPECT_EQ(text(call("batcher", "propose_facts", {{"facts", Json::object()}})),
            "propose_facts failed: 'facts' must be an array of fact proposals");
}

}  // namespace
