// The agent stores the connector relies on: tokens (kept only as digests),
// the registry with its scope tiers, and access requests.
#include <gtest/gtest.h>

#include "db/agents/access_requests.hpp"
#include "db/agents/access_scopes.hpp"
#include "db/agents/agent_tokens.hpp"
#include "db/facts/fact_domains.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"
#include "util/background_work.hpp"
#include "util/hash.hpp"

namespace {

// Exercises the token, scope and access request stores against a real database file, checking both
// what each call returns and what the tables hold afterwards. Rows are read with scalar() and
// altered with exec(), mostly to backdate times so that refresh, repeat notices and pruning can be
// tested without waiting. The stores meet in two places: approving a request writes a scope tier
// or a fact domain, and holding a tier, domain or token protects an agent's registry row from
// pruning. Steps within a test build on the rows left by earlier ones, so their order matters.
class AgentStores : public test_support::DbTest {
 protected:
  // The tables must exist before any store is called; a fatal failure here keeps the test body
  // from running.
  void SetUp() override { ASSERT_TRUE(db::init_schema(db_path_).has_value()); }
};

TEST_F(AgentStores, TokensAreStoredAsDigestsAndVerifyExactly) {
  auto token = db::create_agent_token(db_path_, "claude", std::nullopt);
  ASSERT_TRUE(token.has_value());
  // 43 characters from a 64-character alphabet are what 32 bytes need without padding: 256 bits /
  // 6, rounded up.
  ASSERT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(scalar("SELECT token_hash FROM agent_tokens"), util::sha256_hex(*token));
  // Looks for the plain token in the text columns where it could have leaked. Joining it into the
  // SQL works because its alphabet, checked above, has no quote.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_tokens WHERE token_hash = '" + *token + "' OR agent_id = '" + *token +
                   "' OR label = '" + *token + "'"),
            "0");

  // Null until the first successful verification, which sets it.
  EXPECT_EQ(scalar("SELECT last_used_at IS NULL FROM agent_tokens"), "1");
  EXPECT_EQ(db::verify_agent_token(db_path_, *token).value(), std::optional<std::string>("claude"));
  EXPECT_EQ(scalar("SELECT last_used_at IS NULL FROM agent_tokens"), "0");
  // Input is not trimmed: a space before or after the token makes it a different token, and an
  // empty string is answered with no agent rather than an error.
  for (const std::string& near : {" " + *token, *token + " ", std::string("")}) {
    EXPECT_EQ(db::verify_agent_token(db_path_, near).value(), std::nullopt) << near;
  }

  // The token's id is its digest, so it can be computed from the token without asking the store.
  const std::string id = util::sha256_hex(*token);
  ASSERT_TRUE(db::revoke_agent_token(db_path_, id).has_value());
  const std::string revoked_at = scalar("SELECT revoked_at FROM agent_tokens");
  EXPECT_EQ(db::verify_agent_token(db_path_, *token).value(), std::nullopt);
  // Revoking is repeatable: a second call succeeds and keeps the first time, and an unknown id is
  // no error either.
  ASSERT_TRUE(db::revoke_agent_token(db_path_, id).has_value());
  ASSERT_TRUE(db::revoke_agent_token(db_path_, "no-such-token").has_value());
  EXPECT_EQ(scalar("SELECT revoked_at FROM agent_tokens"), revoked_at);
  // A name stays protected after its tokens are revoked.
  EXPECT_TRUE(db::agent_has_token(db_path_, "claude").value());
  EXPECT_FALSE(db::agent_has_token(db_path_, "other").value());

  // A revoked token stays in the list, with its time set, and the missing label comes back as
  // null.
  auto list = db::list_agent_tokens(db_path_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["token_id"], id);
  EXPECT_TRUE((*list)[0]["label"].is_null());
  EXPECT_FALSE((*list)[0]["revoked_at"].is_null());
}

TEST_F(AgentStores, RegistryTouchTiersAndUpsert) {
  // First contact makes a row that holds no tier, so being known grants nothing.
  auto first = db::touch_access_scope(db_path_, "agent-a", "127.0.0.1");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->row["auto_granted"], false);
  EXPECT_EQ(first->row["profile_scope"], false);
  // A later contact moves the address but leaves granted_at as it was.
  auto second = db::touch_access_scope(db_path_, "agent-a", "10.0.0.2");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->row["last_seen_ip"], "10.0.0.2");
  EXPECT_EQ(second->row["granted_at"], first->row["granted_at"]);
  // A touch from the same address refreshes a last-seen time from an earlier
  // second (within the same second the stored row already says it all).
  exec("UPDATE access_scopes SET last_seen_at = '2001-01-01 00:00:00' WHERE agent_id = 'agent-a'");
  auto third = db::touch_access_scope(db_path_, "agent-a", "10.0.0.2");
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->created);
  EXPECT_NE(third->row["last_seen_at"], "2001-01-01 00:00:00");
  EXPECT_EQ(scalar("SELECT last_seen_at = '2001-01-01 00:00:00' FROM access_scopes WHERE agent_id = 'agent-a'"), "0");

  struct Case {
    bool profile, communication, full_rw;
    const char* tier;
    bool granted;
  };
  // The cases run in order on one agent, and each upsert replaces the flags instead of adding to
  // them: after full_rw has opened all three tiers, setting communication alone closes "profile"
  // again. Tier names are matched exactly, so "Communication" is refused even while communication
  // is held.
  const Case cases[] = {
      {false, false, true, "profile", true},        {false, false, true, "communication", true},
      {false, false, true, "full_rw", true},        {false, true, false, "communication", true},
      {false, true, false, "profile", false},       {false, true, false, "full_rw", false},
      {true, true, false, "Communication", false},  {true, false, false, "profile", true},
  };
  for (const auto& c : cases) {
    auto row = db::upsert_access_scope(db_path_, "agent-a", c.profile, c.communication, c.full_rw);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->at("auto_granted"), false);  // kept from the first contact
    EXPECT_EQ(db::get_access_scopes(db_path_, "agent-a", c.tier).value(), c.granted) << c.tier;
  }
  // An agent without a row is answered with false, not with an error.
  EXPECT_FALSE(db::get_access_scopes(db_path_, "nobody", "profile").value());
  // A row made by the upsert itself, before any contact, is marked auto_granted and has no address
  // yet.
  auto created = db::upsert_access_scope(db_path_, "granted-first", false, true, false);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["auto_granted"], true);
  EXPECT_TRUE((*created)["last_seen_ip"].is_null());

  // The touches above do not count as a connection; that is recorded separately.
  EXPECT_FALSE(db::agent_ever_connected(db_path_).value());
  ASSERT_TRUE(db::mark_agent_connected(db_path_).has_value());
  const std::string when = scalar("SELECT value FROM app_settings WHERE key = 'agent_connected_at'");
  // The second mark must keep the time of the first.
  ASSERT_TRUE(db::mark_agent_connected(db_path_).has_value());
  EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'agent_connected_at'"), when);
  EXPECT_TRUE(when.ends_with("+00:00")) << when;
  EXPECT_TRUE(db::agent_ever_connected(db_path_).value());
}

// Any program may call under any name: the rows of names that hold nothing
// are kept only for as many as may wait as requests, the most recently seen;
// an agent that holds a tier, a fact domain or a token, or that the user
// added, keeps its row however long ago it was seen.
// The notes of a call (last seen, token last used) never make the call wait
// behind another writer: they are stored once the lock is free.
TEST_F(AgentStores, CallsNoteTheirTimeWithoutWaitingForTheWriteLock) {
  auto token = db::create_agent_token(db_path_, "tokened", std::nullopt);
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(db::touch_access_scope(db_path_, "agent-a", "127.0.0.1").has_value());
  // Backdated so that the touch has a newer time to store; within the same second it would have
  // nothing to write.
  exec("UPDATE access_scopes SET last_seen_at = '2001-01-01 00:00:00'");
  {
    // A second connection takes the write lock with BEGIN IMMEDIATE and holds it until COMMIT, so
    // any write attempted in between would have to wait or fail.
    auto writer = db::open_connection(db_path_);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE").has_value());
    // The returned row already shows the new address and time, although neither can be stored yet.
    auto touched = db::touch_access_scope(db_path_, "agent-a", "10.0.0.9");
    ASSERT_TRUE(touched.has_value()) << db::fmt_db_error_redacted(touched.error());
    EXPECT_EQ(touched->row["last_seen_ip"], "10.0.0.9");
    EXPECT_NE(touched->row["last_seen_at"], "2001-01-01 00:00:00");
    EXPECT_EQ(db::verify_agent_token(db_path_, *token).value(), std::optional<std::string>("tokened"));
    // Still the old values in the database, which shows the writes were put off and not slipped
    // past the lock.
    EXPECT_EQ(scalar("SELECT last_seen_ip FROM access_scopes WHERE agent_id = 'agent-a'"), "127.0.0.1");
    EXPECT_EQ(scalar("SELECT last_used_at IS NULL FROM agent_tokens"), "1");
    ASSERT_TRUE(writer->exec("COMMIT").has_value());
  }
  // The delayed writes run in the background once COMMIT frees the lock, so the table is read
  // after they finish.
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(30)));
  // Address and comparison are joined into one string; the trailing 1 means the time is later than
  // the backdated one.
  EXPECT_EQ(scalar("SELECT last_seen_ip || ' ' || (last_seen_at > '2001-01-01 00:00:00') FROM access_scopes WHERE "
                   "agent_id = 'agent-a'"),
            "10.0.0.9 1");
  EXPECT_EQ(scalar("SELECT last_used_at IS NULL FROM agent_tokens"), "0");
}

TEST_F(AgentStores, NamesNeverGrantedKeepNoRowPastThePendingLimit) {
  namespace ar = db::access_requests;
  for (const char* holder : {"tiered", "with-domain", "with-token"})
    ASSERT_TRUE(db::touch_access_scope(db_path_, holder, "127.0.0.1").has_value());
  // From here each name gets one reason to be kept: a tier, a fact domain, a token, or having been
  // added through the upsert with every flag off.
  ASSERT_TRUE(db::upsert_access_scope(db_path_, "tiered", true, false, false).has_value());
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db_path_, "with-domain", {"health"}).has_value());
  ASSERT_TRUE(db::create_agent_token(db_path_, "with-token", std::nullopt).has_value());
  ASSERT_TRUE(db::upsert_access_scope(db_path_, "added-by-user", false, false, false).has_value());
  // Makes the four protected rows the oldest, so pruning by age alone would remove them first.
  exec("UPDATE access_scopes SET last_seen_at = '2001-01-01 00:00:00'");

  // 50 names over the limit, so claimed-0 to claimed-49 have to go.
  const int claimed = static_cast<int>(ar::kPendingLimit) + 50;
  for (int i = 0; i < claimed; ++i) {
    auto touched = db::touch_access_scope(db_path_, "claimed-" + std::to_string(i), "127.0.0.1");
    ASSERT_TRUE(touched.has_value());
    // A new name still gets its row when the limit is reached; an older one gives way.
    EXPECT_TRUE(touched->created);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_scopes WHERE agent_id LIKE 'claimed-%'"),
            std::to_string(ar::kPendingLimit));
  // Checks both sides of the cut: claimed-49 is the last one removed, claimed-50 the oldest one
  // kept, and the newest name is there as well.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_scopes WHERE agent_id = 'claimed-49'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_scopes WHERE agent_id IN ('claimed-50', 'claimed-" +
                   std::to_string(claimed - 1) + "')"),
            "2");
  // The inner ORDER BY gives group_concat a fixed order to compare against.
  EXPECT_EQ(scalar("SELECT group_concat(agent_id, ',') FROM (SELECT agent_id FROM access_scopes WHERE agent_id NOT "
                   "LIKE 'claimed-%' ORDER BY agent_id)"),
            "added-by-user,tiered,with-domain,with-token");
}

TEST_F(AgentStores, AccessRequestsCountAttemptsAndNotifySparingly) {
  namespace ar = db::access_requests;
  // The agent id is trimmed, so " bot " here and "bot" below share one row.
  auto r1 = ar::record_access_request(db_path_, " bot ", "scope", "communication", "search_memory");
  ASSERT_TRUE(r1.has_value());
  EXPECT_TRUE(r1->notify);
  EXPECT_EQ(r1->pending, 1);
  auto r2 = ar::record_access_request(db_path_, "bot", "scope", "communication", "get_facts");
  auto r3 = ar::record_access_request(db_path_, "bot", "scope", "communication", "list_tasks");
  ASSERT_TRUE(r2 && r3);
  EXPECT_FALSE(r2->notify);
  EXPECT_FALSE(r3->notify);
  // Three attempts for the same agent, kind and target make one row that counts them and keeps the
  // latest tool.
  EXPECT_EQ(scalar("SELECT attempts || '|' || tool FROM agent_access_requests"), "3|list_tasks");

  // Half an hour after the last notice, a pending request is told again.
  exec("UPDATE agent_access_requests SET notified_at = '2000-01-01T00:00:00+00:00'");
  EXPECT_TRUE(ar::record_access_request(db_path_, "bot", "scope", "communication", "x")->notify);
  // A time that cannot be parsed counts as due, so a damaged value does not silence the request
  // for good.
  exec("UPDATE agent_access_requests SET notified_at = 'not a time'");
  EXPECT_TRUE(ar::record_access_request(db_path_, "bot", "scope", "communication", "x")->notify);

  auto pending = ar::list_pending(db_path_);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  const std::string id = (*pending)[0]["id"];
  // Four characters of prefix and 36 after it.
  EXPECT_EQ(id.size(), 40u);
  EXPECT_TRUE(id.starts_with("req-"));
  EXPECT_EQ((*pending)[0]["needs_domain"], false);

  // Approval adds the tier to those held; a second decision is refused.
  ASSERT_TRUE(db::upsert_access_scope(db_path_, "bot", true, false, false).has_value());
  auto approved = ar::approve_access_request(db_path_, id, std::nullopt);
  ASSERT_TRUE(approved.has_value()) << approved.error().detail;
  EXPECT_EQ(util::dump_json(*approved), R"({"status":"approved","agent_id":"bot","granted":"communication access"})");
  EXPECT_TRUE(db::get_access_scopes(db_path_, "bot", "profile").value());
  EXPECT_TRUE(db::get_access_scopes(db_path_, "bot", "communication").value());
  EXPECT_EQ(ar::deny_access_request(db_path_, id).error().detail, "that request has already been decided");
  // An unknown id gets a not-found error, distinct from the refusal of a request already decided.
  EXPECT_EQ(ar::deny_access_request(db_path_, "req-none").error(), db::DbError::not_found("no such access request"));
  EXPECT_EQ(ar::approve_access_request(db_path_, "req-none", std::nullopt).error(),
            db::DbError::not_found("no such access request"));

  // An attempt after approval re-opens; after a denial it only counts.
  auto reopened = ar::record_access_request(db_path_, "bot", "scope", "communication", "y");
  EXPECT_TRUE(reopened->notify);
  // The count starts again at 1 on re-opening, although five attempts came before the approval.
  EXPECT_EQ(scalar("SELECT status || attempts FROM agent_access_requests"), "pending1");
  ASSERT_TRUE(ar::deny_access_request(db_path_, id).has_value());
  auto after_deny = ar::record_access_request(db_path_, "bot", "scope", "communication", "z");
  EXPECT_FALSE(after_deny->notify);
  // A denied request is not pending, so nothing is left waiting for this agent.
  EXPECT_EQ(after_deny->pending, 0);
  // One attempt from the re-opening plus this one, with the status unchanged.
  EXPECT_EQ(scalar("SELECT status || attempts FROM agent_access_requests"), "denied2");

  // Without a target the request does not say which domain is wanted, so needs_domain is set and
  // the approval has to name one.
  auto domain = ar::record_access_request(db_path_, "bot", "fact_domain", "", "get_facts");
  ASSERT_TRUE(domain.has_value());
  EXPECT_EQ((*ar::list_pending(db_path_))[0]["needs_domain"], true);
  const std::string domain_id = (*ar::list_pending(db_path_))[0]["id"];
  // Refused without deciding anything: the same id is approved just below.
  EXPECT_EQ(ar::approve_access_request(db_path_, domain_id, std::nullopt).error().detail,
            "choose which fact domain to grant");
  // The grant lands in the facts store's own list.
  auto granted = ar::approve_access_request(db_path_, domain_id, std::string("health"));
  ASSERT_TRUE(granted.has_value()) << granted.error().detail;
  EXPECT_EQ((*granted)["granted"], "fact domain(s): health");
  EXPECT_EQ(db::facts::agent_fact_domains(db_path_, "bot").value(), std::vector<std::string>{"health"});

  // Removes the agent's requests whatever their status; here one is denied and one approved.
  ar::delete_for_agent(db_path_, "bot");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_access_requests"), "0");
}

TEST_F(AgentStores, AccessRequestInputLimitsAndPruning) {
  namespace ar = db::access_requests;
  const std::string two_hundred(200, 'x');
  std::string multi;
  // The letter takes two bytes in UTF-8, so this is 200 characters in 400 bytes; its acceptance
  // below shows that the limit counts characters.
  for (int i = 0; i < 200; ++i) multi += "é";
  struct Case {
    std::string agent, kind, target;
    const char* error;  // nullptr: accepted
  };
  // Pairs on either side of each limit: 200 characters pass for an agent and 201 do not, 80 pass
  // for a target and 81 do not. Three spaces trim to an empty agent id, which is out of range too,
  // and "Scope" fails because kinds are case-sensitive.
  const Case cases[] = {
      {two_hundred, "scope", "profile", nullptr},
      {multi, "scope", "profile", nullptr},
      {two_hundred + "x", "scope", "profile", "access request not recorded: agent id or target out of range"},
      {"   ", "scope", "profile", "access request not recorded: agent id or target out of range"},
      {"a", "fact_domain", std::string(80, 'd'), nullptr},
      {"a", "fact_domain", std::string(81, 'd'), "access request not recorded: agent id or target out of range"},
      {"a", "Scope", "profile", "unknown access request kind"},
  };
  for (const auto& c : cases) {
    auto r = ar::record_access_request(db_path_, c.agent, c.kind, c.target, "t");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.agent.size();
      EXPECT_EQ(r.error().detail, c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().detail;
    }
  }
  exec("DELETE FROM agent_access_requests");
  // 150 pending and 100 decided rows: the next attempt prunes the 51 oldest decided ones.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
       "INSERT INTO agent_access_requests (id, agent_id, kind, target, status, last_seen) "
       "SELECT 'r' || i, 'agent' || i, 'scope', 'profile', CASE WHEN i <= 100 THEN 'denied' ELSE 'pending' END, "
       "printf('2024-01-01T00:%02d:%02d+00:00', i / 60, i % 60) FROM n");
  // The newcomer makes 251 rows; taking away 51 leaves 200, made up of 49 denied and 151 pending.
  ASSERT_TRUE(ar::record_access_request(db_path_, "newcomer", "scope", "profile", "t").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_access_requests WHERE status = 'denied'"), "49");
  // With r1 to r51 gone, r52 is the oldest denied row left, so the pruning went by age.
  EXPECT_EQ(scalar("SELECT MIN(CAST(substr(id, 2) AS INTEGER)) FROM agent_access_requests WHERE status = 'denied'"),
            "52");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_access_requests WHERE status = 'pending'"), "151");

  // An agent asking for one fact domain after another keeps its latest 20
  // pending requests; other agents' requests stay.
  exec("DELETE FROM agent_access_requests");
  ASSERT_TRUE(ar::record_access_request(db_path_, "other", "scope", "profile", "t").has_value());
  for (int i = 0; i < 30; ++i) {
    auto r = ar::record_access_request(db_path_, "spammer", "fact_domain", "domain" + std::to_string(i), "get_facts");
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    // The count covers all agents: the one request of "other" plus at most 20 here, so it climbs
    // from 2 to 21 at i = 19 and then stays there.
    EXPECT_EQ(r->pending, std::min(i + 1, 20) + 1);
  }
  // Of domain0 to domain29 the latest 20 remain, so the oldest two left are domain10 and domain11.
  EXPECT_EQ(scalar("SELECT group_concat(target) FROM (SELECT target FROM agent_access_requests WHERE agent_id = "
                   "'spammer' ORDER BY rowid LIMIT 2)"),
            "domain10,domain11");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_access_requests WHERE agent_id = 'other'"), "1");

  // Any process can invent names: requests of all agents together stay within
  // their bound, one beyond it is neither recorded nor shown, and a request
  // already waiting still counts its attempts.
  exec("DELETE FROM agent_access_requests");
  int notices = 0;
  for (int i = 0; i < ar::kPendingLimit + 50; ++i) {
    auto r = ar::record_access_request(db_path_, "invented" + std::to_string(i), "scope", "profile", "t");
    // Going over the bound is no error to the caller; the attempt succeeds without being recorded.
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    EXPECT_LE(r->pending, ar::kPendingLimit);
    notices += r->notify ? 1 : 0;
  }
  // The last 50 attempts raise no notice, so a flood of names cannot show more notices than the
  // bound.
  EXPECT_EQ(notices, ar::kPendingLimit);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_access_requests"), std::to_string(ar::kPendingLimit));
  // The table is full, but invented0 was among the first recorded, so this attempt raises its
  // count from 1 to 2 instead of being dropped.
  ASSERT_TRUE(ar::record_access_request(db_path_, "invented0", "scope", "profile", "again").has_value());
  EXPECT_EQ(scalar("SELECT attempts FROM agent_access_requests WHERE agent_id = 'invented0'"), "2");
}

}  // namespace
