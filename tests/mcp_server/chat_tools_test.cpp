// The chat and event tools through the real connector: two agents, named by
// their tokens, chat with the user; pushes, the unread notice on other tool
// replies until the delivery limit, receipts and the event feed's cursors.
#include <gtest/gtest.h>

#include <map>

#include "connector_fixture.hpp"
#include "db/agents/agent_tokens.hpp"
#include "db/agents/chat_messages.hpp"

namespace {

// Gives the connector two callers, each with its own bearer token and the communication scope, so
// a reply depends on which agent the token names.
class ChatConnector : public mcp_test::ConnectorTest {
 protected:
  void SetUp() override {
    // The base has to run first: it creates the schema that the tokens and grants are written to.
    mcp_test::ConnectorTest::SetUp();
    for (const char* agent : {"alice", "bob"}) {
      auto token = db::create_agent_token(db_path_, agent, std::nullopt);
      ASSERT_TRUE(token.has_value());
      tokens_[agent] = *token;
      grant(agent, true);
    }
  }
  // Splices arguments into the request as raw JSON text, so it must be a complete JSON value; the
  // default is an empty object. The agent must be one that SetUp gave a token, since indexing
  // tokens_ with another name would add an empty entry.
  util::Json call(const std::string& agent, const std::string& tool, const std::string& arguments = "{}") {
    return rpc_json(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                        R"(","arguments":)" + arguments + "}}",
                    {{"Authorization", "Bearer " + tokens_[agent]}, {"User-Agent", agent}});
  }
  std::string notice_of(const util::Json& reply) {
    const auto& sc = reply["result"]["structuredContent"];
    return sc.contains("velmorant_unread_chat") ? sc["velmorant_unread_chat"].get<std::string>() : "";
  }
  std::map<std::string, std::string> tokens_;
};

TEST_F(ChatConnector, TwoAgentsAndTheUserChat) {
  auto init = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  // The stream has to be open before alice posts, or her push would have nowhere to arrive.
  mcp_test::EventStream stream(port_, "/mcp", {{"Mcp-Session-Id", init.header("mcp-session-id")}});
  ASSERT_EQ(stream.status(), 200);

  // Written straight to the database, past the connector, so it causes no push: the first event on
  // the stream below is alice's message.
  auto human = db::post_chat_message(db_path_, "human", "Please check <b>the</b> lease", std::nullopt);
  ASSERT_TRUE(human.has_value());
  // One character longer than the 500 that the unread notice quotes, so the cut shows up below.
  const std::string body(501, 'x');
  auto posted = call("alice", "post_message", R"({"body":")" + body + R"("})");
  const auto& message = posted["result"]["structuredContent"];
  EXPECT_EQ(message["agent_id"], "alice");
  EXPECT_TRUE(message["reply_to"].is_null());
  auto pushed = stream.next_event();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->second, R"({"jsonrpc":"2.0","method":"notifications/chat_message","params":)" +
                                util::dump_json(message) + "}");
  ASSERT_EQ(events("agent-chat-message").size(), 1u);
  EXPECT_EQ(events("agent-chat-message")[0].payload, message);

  // Refusals: an empty body, a made-up reply target (nothing stored or pushed).
  EXPECT_EQ(call("alice", "post_message", R"({"body":""})")["error"]["message"], "Missing 'body' parameter");
  // Unlike the empty body, which is a JSON-RPC error, a bad reply target comes back as a tool
  // result with isError set.
  auto made_up = call("alice", "post_message", R"({"body":"x","reply_to":"abc"})");
  EXPECT_EQ(made_up["result"]["isError"], true);
  EXPECT_EQ(made_up["result"]["content"][0]["text"],
            "Failed to post message: Query execution failed: reply_to 'abc' does not match any existing message id "
            "\xE2\x80\x94 pass the exact 'id' field from a previous post_message/read_messages/whats_new response, "
            "not a shortened, truncated, or made-up value.");
  EXPECT_EQ(events("agent-chat-message").size(), 1u);

  // Bob sees both messages on his next three other tool calls, then no more.
  const std::string search = R"({"query":"nothing","mode":"keyword"})";
  // Two messages are unread for bob, the user's and alice's, and each of these calls delivers both
  // once, up to the limit of three.
  for (int i = 0; i < 3; ++i) {
    auto reply = call("bob", "search_memory", search);
    const std::string notice = notice_of(reply);
    EXPECT_TRUE(notice.starts_with("[Velmorant Rozor] 2 unread message(s) from the chat")) << i << notice;
    EXPECT_NE(notice.find("from human at "), std::string::npos);
    EXPECT_NE(notice.find(": Please check <b>the</b> lease"), std::string::npos);
    EXPECT_NE(notice.find("from alice at "), std::string::npos);
    EXPECT_NE(notice.find(std::string(500, 'x') + "\xE2\x80\xA6 (cut; read_messages has the rest)"), std::string::npos);
    EXPECT_EQ(notice.find(std::string(501, 'x')), std::string::npos);
    // The first text mirrors the structured result, notice included.
    EXPECT_EQ(reply["result"]["content"][0]["text"], util::dump_json(reply["result"]["structuredContent"]));
  }
  // The fourth identical call is past the limit, so the notice is gone although bob has
  // acknowledged nothing.
  EXPECT_EQ(notice_of(call("bob", "search_memory", search)), "");
  EXPECT_GE(events("chat-receipts-changed").size(), 3u);
  // Alice is never shown her own message; the chat tools never carry the notice.
  const std::string alice_notice = notice_of(call("alice", "search_memory", search));
  EXPECT_TRUE(alice_notice.starts_with("[Velmorant Rozor] 1 unread message(s)")) << alice_notice;
  EXPECT_EQ(notice_of(call("alice", "whats_new", R"({"limit":1})")), "");

  // Receipts: bob's three deliveries, then his acknowledgement.
  const std::string id = message["id"];
  // Three ids are requested: the same one twice and an empty message_id. The repeated id counts
  // both times and the empty one matches nothing, which gives 2 of 3.
  auto acked = call("bob", "ack_message", R"({"message_ids":[")" + id + R"(",")" + id + R"("],"message_id":""})");
  EXPECT_EQ(util::dump_json(acked["result"]["structuredContent"]), R"({"acknowledged":2,"requested":3})");
  auto receipts = db::get_chat_receipts(db_path_, {id}).value();
  // The repeated acknowledgement still leaves a single receipt for bob, and his delivery count
  // stays at 3.
  ASSERT_EQ(receipts[id].size(), 1u);
  EXPECT_EQ(receipts[id][0]["agent_id"], "bob");
  EXPECT_EQ(receipts[id][0]["delivery_count"], 3);
  EXPECT_FALSE(receipts[id][0]["acked_at"].is_null());
  EXPECT_EQ(call("bob", "ack_message", "{}")["error"]["code"], -32602);

  // Bob replies to the user; read_messages pages through the board.
  auto reply = call("bob", "post_message", R"({"body":"On it","reply_to":")" + human->at("id").get<std::string>() + R"("})");
  EXPECT_EQ(reply["result"]["structuredContent"]["reply_to"], human->at("id"));
  // Messages stored within one second share a created_at. This sets each one back by the number of
  // rows after it, so the three become 2, 1 and 0 minutes old and their order is fixed.
  exec("UPDATE chat_messages SET created_at = datetime('now', '-' || (SELECT COUNT(*) FROM chat_messages c2 WHERE "
       "c2.rowid > chat_messages.rowid) || ' minutes')");
  auto page = call("alice", "read_messages", R"({"limit":2})")["result"]["structuredContent"];
  EXPECT_EQ(page["returned"], 2);
  EXPECT_EQ(page["messages"][0]["body"], "On it");
  EXPECT_EQ(page["truncated"], true);
  // The page ends at alice's message, and its id is the cursor for the next page, which holds the
  // remaining one: the user's.
  EXPECT_EQ(page["next_before"], page["messages"][1]["id"]);
  auto older = call("alice", "read_messages", R"({"limit":2,"before":")" + page["next_before"].get<std::string>() + R"("})");
  EXPECT_EQ(older["result"]["structuredContent"]["returned"], 1);
  EXPECT_EQ(older["result"]["structuredContent"]["truncated"], false);
  EXPECT_TRUE(older["result"]["structuredContent"]["next_before"].is_null());
}

TEST_F(ChatConnector, WhatsNewFollowsEachAgentsCursor) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(call("alice", "post_message", R"({"body":"m)" + std::to_string(i) + R"("})")["result"]["isError"], nullptr);
  // Events come oldest first: m0 and m1 fit in the limit and m2 is left, so the page is truncated.
  auto first = call("bob", "whats_new", R"({"limit":2})")["result"]["structuredContent"];
  EXPECT_EQ(first["returned"], 2);
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["events"][0]["event_type"], "message");
  EXPECT_EQ(first["events"][0]["payload"]["body"], "m0");
  // The feed counts as a delivery to bob, and never to the author.
  const std::string id0 = first["events"][0]["ref_id"];
  EXPECT_EQ(db::get_chat_receipts(db_path_, {id0}).value()[id0][0]["delivery_count"], 1);
  // A negative limit is no error; the one event left comes back and the cursor reaches 3.
  auto second = call("bob", "whats_new", R"({"limit":-4})")["result"]["structuredContent"];
  EXPECT_EQ(second["returned"], 1);
  EXPECT_EQ(second["cursor"], 3);
  EXPECT_EQ(second["truncated"], false);
  auto again = call("bob", "whats_new")["result"]["structuredContent"];
  EXPECT_EQ(util::dump_json(again), R"({"events":[],"cursor":3,"returned":0,"truncated":false})");
  // The author sees its own events too, from its own cursor.
  auto own = call("alice", "whats_new", R"({"limit":0})")["result"]["structuredContent"];
  // A limit of 0 is raised to one event. Alice's cursor goes to 1 while bob's stands at 3.
  EXPECT_EQ(own["returned"], 1);
  EXPECT_EQ(own["cursor"], 1);
  // Alice has now read m0 from the feed herself, yet bob's is still the sole receipt.
  EXPECT_EQ(db::get_chat_receipts(db_path_, {id0}).value()[id0].size(), 1u);
}

}  // namespace
