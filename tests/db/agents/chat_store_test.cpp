// The agent event log with per-agent cursors, the chat board with its
// receipts, and agent removal, on a real encrypted database.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "db/agents/access_requests.hpp"
#include "db/agents/access_scopes.hpp"
#include "db/agents/agent_events.hpp"
#include "db/agents/agent_removal.hpp"
#include "db/agents/agent_tokens.hpp"
#include "db/agents/chat_messages.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace {

using util::Json;

// Gives each test a database with the schema in place, plus shorthands that post, age and inspect
// messages. `receipt` reads the table directly, while `unread_ids` goes through the store and so
// changes the receipts it looks at.
class ChatStore : public test_support::DbTest {
 protected:
  void SetUp() override { ASSERT_TRUE(db::init_schema(db_path_).has_value()); }

  // A failed post is recorded with EXPECT and yields a null Json, because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  Json post(const std::string& agent, const std::string& body, std::optional<std::string> reply_to = std::nullopt) {
    auto m = db::post_chat_message(db_path_, agent, body, reply_to);
    EXPECT_TRUE(m.has_value()) << (m ? "" : db::fmt_db_error_redacted(m.error()));
    return m ? *m : Json();
  }
  // Moves a message back in time, so listings see distinct seconds.
  void age(const Json& message, int minutes) {
    // Messages posted within one second could share a created_at, so tests that depend on time
    // order shift the stored value instead of sleeping.
    exec("UPDATE chat_messages SET created_at = datetime('now', '-" + std::to_string(minutes) + " minutes') WHERE id = '" +
         message["id"].get<std::string>() + "'");
  }
  std::string receipt(const std::string& id, const std::string& agent) {
    return scalar("SELECT delivery_count || ':' || (acked_at IS NOT NULL) FROM chat_receipts WHERE message_id = '" + id +
                  "' AND agent_id = '" + agent + "'");
  }
  // Each id this returns also counts as a delivery to `agent`, so repeated calls raise
  // delivery_count and in the end empty the result.
  std::vector<std::string> unread_ids(const std::string& agent, std::int64_t limit = 5) {
    auto unread = db::unread_chat_messages(db_path_, agent, limit);
    EXPECT_TRUE(unread.has_value());
    return unread ? db::json_id_array(*unread) : std::vector<std::string>{};
  }
};

// One agent reads 120 events in pages of 50, 50 and 20. The cursor is stored by the poll itself,
// so each call carries on where the last one stopped.
TEST_F(ChatStore, PollHandsOutEventsInPagesAndKeepsItsCursor) {
  auto first = db::poll_agent_events(db_path_, "a", 50).value();
  EXPECT_EQ(util::dump_json(first), R"({"events":[],"cursor":0,"returned":0,"truncated":false})");
  // Polling an empty log still writes the cursor row, at 0.
  EXPECT_EQ(scalar("SELECT last_seen_seq FROM agent_event_cursors WHERE agent_id = 'a'"), "0");

  // The append returns the new sequence number, so the log is numbered 1 to 120 without gaps and
  // the cursor values below can be read as counts.
  for (int i = 1; i <= 120; ++i)
    ASSERT_EQ(db::append_agent_event(db_path_, "task_claimed", "b", "t" + std::to_string(i), {{"task_id", "t"}}).value(), i);
  // Damages one stored payload behind the store's back. Its event must still be handed out in its
  // place, or the page would come up one short.
  exec("UPDATE agent_events SET payload = 'not json' WHERE seq = 2");

  auto page = db::poll_agent_events(db_path_, "a", 50).value();
  EXPECT_EQ(page["returned"], 50);
  EXPECT_EQ(page["cursor"], 50);
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["events"][0]["seq"], 1);
  EXPECT_EQ(util::dump_json(page["events"][0]["payload"]), R"({"task_id":"t"})");
  EXPECT_TRUE(page["events"][1]["payload"].is_null());  // unreadable payload, poll goes on

  // A limit of zero hands out nothing and leaves the cursor at 50, yet still reports truncated
  // because 70 events are waiting.
  auto zero = db::poll_agent_events(db_path_, "a", 0).value();
  EXPECT_EQ(zero["returned"], 0);
  EXPECT_EQ(zero["cursor"], 50);
  EXPECT_EQ(zero["truncated"], true);

  // This poll takes 51 to 100 and moves the cursor to 100, which is why the next one finds just 20
  // events.
  EXPECT_EQ(db::poll_agent_events(db_path_, "a", 50).value()["events"][0]["seq"], 51);
  auto last = db::poll_agent_events(db_path_, "a", 50).value();
  EXPECT_EQ(last["returned"], 20);
  EXPECT_EQ(last["truncated"], false);
  auto nothing = db::poll_agent_events(db_path_, "a", 50).value();
  // With nothing left the cursor stays on the last event seen; it does not fall back to 0.
  EXPECT_EQ(nothing["cursor"], 120);
  EXPECT_EQ(nothing["returned"], 0);
  // Another agent starts from the beginning.
  EXPECT_EQ(db::poll_agent_events(db_path_, "b", 1).value()["cursor"], 1);
}

TEST_F(ChatStore, MessageIdsToDeliverSkipsOwnMessagesAndOtherEvents) {
  // Each event tries one rule: m1 is the reader's own, m3 has no author and is still delivered,
  // the numeric id and the absent payload are passed over, and t1 is not a message.
  const Json poll = Json::parse(R"({"events":[
    {"event_type":"message","payload":{"id":"m1","agent_id":"me"}},
    {"event_type":"message","payload":{"id":"m2","agent_id":"other"}},
    {"event_type":"message","payload":{"id":"m3"}},
    {"event_type":"message","payload":{"id":7,"agent_id":"other"}},
    {"event_type":"message"},
    {"event_type":"task_claimed","payload":{"id":"t1","agent_id":"other"}}]})");
  // The second check passes an object without an "events" key, which counts as no events.
  EXPECT_EQ(db::message_ids_to_deliver(poll, "me"), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_TRUE(db::message_ids_to_deliver(Json::object(), "me").empty());
}

TEST_F(ChatStore, PostStoresItsEventAndAcknowledgesWhatThePosterWasShown) {
  // The body is kept exactly as sent. Markup is neither stripped nor escaped on the way in, so
  // whoever displays it has to escape it.
  const Json m1 = post("human", "hello <img src=x onerror=alert(1)>");
  EXPECT_TRUE(m1["reply_to"].is_null());
  EXPECT_EQ(m1["body"], "hello <img src=x onerror=alert(1)>");
  // The event payload is the same JSON text as the returned message, so an agent that polls events
  // sees what the poster got back.
  EXPECT_EQ(scalar("SELECT payload FROM agent_events WHERE ref_id = '" + m1["id"].get<std::string>() + "'"),
            util::dump_json(m1));

  // A reply to an unknown id is refused as a whole. The count below stays at 1, so no message row
  // is left behind by the refused post.
  auto bad = db::post_chat_message(db_path_, "a", "x", std::string("abc123"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(db::db_error_message(bad.error()),
            "Query execution failed: reply_to 'abc123' does not match any existing message id \xE2\x80\x94 pass the "
            "exact 'id' field from a previous post_message/read_messages/whats_new response, not a shortened, "
            "truncated, or made-up value.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "1");

  const Json m2 = post("b", "second");
  const std::string id1 = m1["id"], id2 = m2["id"];
  // Records that both messages were shown to "a" without acknowledging them; the acknowledgement
  // comes from the next post by "a".
  ASSERT_TRUE(db::record_chat_delivery(db_path_, "a", {id1, id2}).has_value());
  post("a", "anything");  // acknowledges both deliveries
  EXPECT_EQ(receipt(id1, "a"), "1:1");
  EXPECT_EQ(receipt(id2, "a"), "1:1");
  // Posted and delivered after the last post by "a", so nothing has acknowledged it yet and its
  // receipt stays at "1:0".
  const Json m3 = post("b", "later");
  ASSERT_TRUE(db::record_chat_delivery(db_path_, "a", {m3["id"]}).has_value());
  EXPECT_EQ(receipt(m3["id"], "a"), "1:0");

  // The user replying to an agent creates an acknowledged receipt of its own.
  post("human", "reply", id2);
  // No delivery to "human" was recorded before, so the reply has to create the row with one
  // delivery and the acknowledgement together.
  EXPECT_EQ(receipt(id2, "human"), "1:1");
}

// Of five messages "a" should be offered two. Its own, the one past the age limit and the
// acknowledged one are left out.
TEST_F(ChatStore, UnreadRulesAndDeliveryLimit) {
  const Json own = post("a", "mine");
  const Json old = post("b", "old");
  // 60 * 25 is 1500 minutes, or 25 hours, which puts this message outside the unread window.
  age(old, 60 * 25);
  const Json acked = post("b", "acked");
  const Json fresh1 = post("b", "one");
  const Json fresh2 = post("human", "two");
  // Four ids go in and two are counted. The own message gets no receipt, as checked further down,
  // and "nope" matches no message, which leaves the repeated id counted at each mention.
  ASSERT_EQ(db::ack_chat_message(db_path_, "a", {acked["id"], acked["id"], own["id"], "nope"}).value(), 2u);

  // Each lookup delivers both messages once more. After three deliveries without an
  // acknowledgement they are no longer offered, and the empty fourth lookup leaves the receipt at
  // "3:0".
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(unread_ids("a"), (std::vector<std::string>{fresh1["id"], fresh2["id"]})) << "lookup " << i;
  EXPECT_TRUE(unread_ids("a").empty());
  EXPECT_EQ(receipt(fresh1["id"], "a"), "3:0");
  // Deliveries of own or unknown messages write nothing.
  ASSERT_TRUE(db::record_chat_delivery(db_path_, "a", {own["id"], "nope"}).has_value());
  EXPECT_EQ(receipt(own["id"], "a"), "<none>");
  // For "c" the message by "a" is someone else's and therefore unread. The aged message is older
  // still but out of the window, so the single slot goes to this one.
  EXPECT_EQ(unread_ids("c", 1), (std::vector<std::string>{own["id"]}));  // oldest first
}

TEST_F(ChatStore, ListingPagesByTimeAndSaturatesHugeLimits) {
  std::vector<Json> ms;
  for (int i = 0; i < 5; ++i) {
    ms.push_back(post("b", "m" + std::to_string(i)));
    // The ages run from 10 minutes for m0 down to 6 for m4, so m4 is the newest and comes first in
    // a listing.
    age(ms.back(), 10 - i);
  }
  auto page = db::list_chat_messages(db_path_, 3, std::nullopt).value();
  ASSERT_EQ(page.messages.size(), 3u);
  EXPECT_EQ(page.messages[0]["body"], "m4");
  EXPECT_TRUE(page.has_more);
  // The last id of one page is the cursor for the next. The page held m4, m3 and m2, so m1 and m0
  // remain; the cursor message itself is not repeated.
  auto rest = db::list_chat_messages(db_path_, 3, page.messages[2]["id"].get<std::string>()).value();
  ASSERT_EQ(rest.messages.size(), 2u);
  EXPECT_EQ(rest.messages[0]["body"], "m1");
  EXPECT_FALSE(rest.has_more);
  // An unknown cursor id is treated like no cursor: the listing starts again at the newest message
  // instead of failing.
  EXPECT_EQ(db::list_chat_messages(db_path_, 3, std::string("unknown")).value().messages[0]["body"], "m4");
  EXPECT_TRUE(db::list_chat_messages(db_path_, 0, std::nullopt).value().messages.empty());
  // These sit at the edges of integer arithmetic: the unsigned maximum plus one wraps to 0, and
  // the signed maximum plus one no longer fits SQLite's 64-bit integers. Each must simply mean
  // "everything".
  for (std::uint64_t huge : {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1,
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())}) {
    auto all = db::list_chat_messages(db_path_, huge, std::nullopt);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->messages.size(), 5u) << huge;
    EXPECT_FALSE(all->has_more);
  }
}

TEST_F(ChatStore, ReceiptsMapKeepsRequestOrder) {
  const Json m = post("b", "x");
  const std::string id = m["id"];
  // The same id twice in one call counts as two deliveries on a single receipt row, hence the
  // delivery_count of 2 below.
  ASSERT_TRUE(db::record_chat_delivery(db_path_, "a", {id, id}).has_value());
  // A repeated id gives one key, placed where it was first asked for. An id without receipts still
  // gets a key, with an empty value, so callers can look up each id they requested.
  auto receipts = db::get_chat_receipts(db_path_, {"zzz", id, "zzz"}).value();
  EXPECT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts.begin().key(), "zzz");
  EXPECT_TRUE(receipts["zzz"].empty());
  ASSERT_EQ(receipts[id].size(), 1u);
  EXPECT_EQ(receipts[id][0]["agent_id"], "a");
  EXPECT_EQ(receipts[id][0]["delivery_count"], 2);
  EXPECT_TRUE(receipts[id][0]["acked_at"].is_null());
  // An empty request gives an empty object, not null.
  EXPECT_EQ(util::dump_json(db::get_chat_receipts(db_path_, {}).value()), "{}");
}

TEST_F(ChatStore, RemovalTakesEveryGrantAndKeepsTheChat) {
  // The setup puts rows for "gone" into each of the four tables checked below; without them the
  // zero counts would prove nothing.
  ASSERT_TRUE(db::upsert_access_scope(db_path_, "gone", true, true, false).has_value());
  ASSERT_TRUE(db::upsert_access_scope(db_path_, "kept", true, false, false).has_value());
  ASSERT_TRUE(db::create_agent_token(db_path_, "gone", std::nullopt).has_value());
  ASSERT_TRUE(db::access_requests::record_access_request(db_path_, "gone", "scope", "full_rw", "delete_document"));
  exec("INSERT INTO agent_fact_domains (agent_id, domain) VALUES ('gone', 'health')");
  post("gone", "bye");

  ASSERT_TRUE(db::delete_agent_scope(db_path_, "gone").has_value());
  for (const char* table : {"access_scopes", "agent_tokens", "agent_access_requests", "agent_fact_domains"})
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE agent_id = 'gone'"), "0") << table;
  // Removal takes away access, not history: the message and its event keep the agent's name.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE agent_id = 'gone'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_events WHERE agent_id = 'gone'"), "1");
  // The surviving chat rows must not bring "gone" back into the listing.
  auto listed = db::list_agent_scopes(db_path_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["agent_id"], "kept");
  EXPECT_EQ(util::dump_json(listed[0]["fact_domains"]), "[]");
  // Removing an agent that has no rows succeeds, so a repeated removal is harmless to the caller.
  EXPECT_TRUE(db::delete_agent_scope(db_path_, "never-seen").has_value());
}

}  // namespace
