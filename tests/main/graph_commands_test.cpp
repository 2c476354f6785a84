// The Knowledge Graph and Dashboard commands over a real database: the fixed
// row caps, the file stubs left out, the profile marker and the daily log.
#include <gtest/gtest.h>

#include "support/command_fixture.hpp"

namespace {

using test_support::Json;

class GraphCommandsTest : public test_support::CommandsTest {
 protected:
  void SetUp() override { init_db_with_vault_root(); }
  // Hides the base fixture's ok for this class and those derived from it. A failed command is
  // recorded with its name and error, then a null value is returned and the test goes on.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = run(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  // `n` rows numbered from 1, through a recursive select.
  void insert_numbered(int n, const std::string& insert_select) {
    // The select must read from seq, whose column i runs from 1 to n. The first row does not
    // depend on n, so a count below 1 still inserts one row.
    exec("WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " + std::to_string(n) + ") " +
         insert_select);
  }
};

TEST_F(GraphCommandsTest, EntitiesAndTriplesAreCappedAndLeaveOutFileStubs) {
  // The setup already stores a profile entity; it has to go or the counts and the first positions
  // below would shift.
  exec("DELETE FROM entities");
  // Padding to five digits makes text order equal number order: n00002 comes before n00010.
  insert_numbered(5001, "INSERT INTO entities (entity_id, entity_type, display_name) "
                        "SELECT 'p' || i, 'Person', printf('n%05d', i) FROM seq");
  // Data_Source sorts before Organization, so these 20 stubs would fill the first places if they
  // were let in. Filtering after the cap would leave 4980 rows, not 5000.
  insert_numbered(20, "INSERT INTO entities (entity_id, entity_type, display_name) "
                      "SELECT 'f' || i, 'Data_Source', 'a' FROM seq");
  exec("INSERT INTO entities (entity_id, entity_type, display_name) VALUES ('o1', 'Organization', 'Acme')");
  Json entities = ok("get_entities");
  // One organization and 5001 people make 5002 candidates, so the cap cuts the last two people.
  ASSERT_EQ(entities.size(), 5000u);
  EXPECT_EQ(entities[0]["entity_id"], "o1");  // by type, then display name
  EXPECT_EQ(entities[1]["display_name"], "n00001");
  for (const auto& e : entities) ASSERT_NE(e["entity_type"], "Data_Source");

  insert_numbered(5001, "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) "
                        "SELECT 't' || i, 'p' || i, 'KNOWS', 'o1', 1.0 FROM seq");
  Json triples = ok("get_knowledge_graph_data");
  ASSERT_TRUE(triples.is_array());
  ASSERT_EQ(triples.size(), 5000u);
  EXPECT_EQ(triples[0], Json::parse(R"({"triple_id":"t1","subject_id":"p1","predicate":"KNOWS","object_id":"o1",)"
                                    R"("confidence_score":1.0})"));
  // Rows come in insertion order, not by id as text, where t10 would follow t1 and t998 would
  // stand here.
  EXPECT_EQ(triples[4999]["triple_id"], "t5000");

  Json health = ok("get_graph_health");
  // The totals ignore both the cap and the filter: 5001 people, 20 stubs and one organization make
  // 5022.
  EXPECT_EQ(health["total_entities"], 5022);
  EXPECT_EQ(health["total_relationships"], 5001);
}

TEST_F(GraphCommandsTest, ProfileSummaryAnswersTheProfileOrTheMarker) {
  Json profile = ok("get_profile_summary");
  EXPECT_EQ(profile["entity_id"], "profile-default");
  // Key order is part of the answer, so the first key is checked as well.
  EXPECT_EQ(profile.begin().key(), "entity_id");
  exec("DELETE FROM entities WHERE entity_type = 'User_Profile'");
  // A missing profile is a successful answer with a marker object, not a command error.
  EXPECT_EQ(ok("get_profile_summary"),
            Json::parse(R"({"message":"No User_Profile entities found","entity_type":"User_Profile","status":"empty_result"})"));
}

TEST_F(GraphCommandsTest, DailyLogEntriesJoinTheTimelineNewestFirst) {
  const std::string long_text(501, 'x');
  // The two contents sit on either side of the cut, at 501 and 500 characters. Fixed past times
  // keep both events older than the log entry appended next.
  exec("INSERT INTO timeline_events (event_id, entity_id, event_type, content, metadata, created_at) VALUES "
       "('e1', 'profile-default', 'File_Added', '" + long_text + "', '{\"agent\": 5}', '2020-01-01 00:00:00'), "
       "('e2', 'profile-default', 'Note', '" + long_text.substr(1) + "', NULL, '2020-01-02 00:00:00')");
  // Three characters but six bytes in UTF-8, so the reported length shows that characters are
  // counted.
  Json appended = ok("append_daily_log", {{"text", "äöü"}});
  ASSERT_TRUE(appended.is_string());
  EXPECT_TRUE(appended.get<std::string>().starts_with("Daily log appended: 3 characters (ID: ")) << appended;

  Json events = ok("get_timeline_events");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "Daily_Log");
  EXPECT_EQ(events[0]["entity_id"], "profile-default");
  EXPECT_EQ(events[0]["content"], "äöü");
  EXPECT_FALSE(events[0].contains("agent"));
  // Exactly 500 characters pass whole and carry no truncation key at all.
  EXPECT_EQ(events[1]["content"], long_text.substr(1));
  EXPECT_FALSE(events[1].contains("content_truncated"));
  // One character more is cut to 500 and gets three dots, so the text returned is 503 long.
  EXPECT_EQ(events[2]["content"], std::string(500, 'x') + "...");
  EXPECT_EQ(events[2]["content_truncated"], true);
  EXPECT_FALSE(events[2].contains("agent"));  // a number is no agent name

  EXPECT_FALSE(run("append_daily_log", Json::object()));
}

// The page's edits: A works at Acme, B (a duplicate of A) knows A and founded Acme.
class GraphEditCommandsTest : public GraphCommandsTest {
 protected:
  // The base setup creates the database, so it must run before these inserts.
  void SetUp() override {
    GraphCommandsTest::SetUp();
    exec("INSERT INTO entities (entity_id, entity_type, display_name, metadata) VALUES "
         "('a', 'Person', 'Ann Lee', '{\"source\":\"mcp_agent\"}'), ('b', 'Person', 'Ann  Lee', NULL), "
         "('acme', 'Organization', 'Acme', NULL)");
    // t2 differs from t1 only in subject and confidence, which makes it a repeat once b becomes a.
    // t3 links the two people and turns into a loop.
    exec("INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) VALUES "
         "('t1', 'a', 'WORKS_AT', 'acme', 1.0), ('t2', 'b', 'WORKS_AT', 'acme', 0.5), "
         "('t3', 'b', 'KNOWS', 'a', 1.0), ('t4', 'b', 'FOUNDED', 'acme', 1.0)");
  }
  // Gives each relationship as "subject predicate object" in the order the command returns them,
  // so comparisons also check order. Ids and confidence are left out.
  std::vector<std::string> triples() {
    std::vector<std::string> out;
    for (const auto& t : ok("get_knowledge_graph_data")) {
      out.push_back(t["subject_id"].get<std::string>() + " " + t["predicate"].get<std::string>() + " " +
                    t["object_id"].get<std::string>());
    }
    return out;
  }
};

TEST_F(GraphEditCommandsTest, UpdateRenamesAndRetypesButNeverCreates) {
  // The type is snapped onto the stored one; the metadata stays.
  EXPECT_EQ(ok("update_entity", {{"entityId", "a"}, {"entityType", " person "}, {"displayName", "  Ann Leigh "}}),
            Json::parse(R"({"entity_id":"a","entity_type":"Person","display_name":"Ann Leigh",)"
                        R"("metadata":{"source":"mcp_agent"}})"));
  EXPECT_EQ(error("update_entity", {{"entityId", "nobody"}, {"entityType", "Person"}, {"displayName", "X"}}),
            "Entity 'nobody' not found");
  // The name is trimmed before the check, so spaces and tabs alone count as empty.
  EXPECT_EQ(error("update_entity", {{"entityId", "a"}, {"entityType", "Person"}, {"displayName", " \t"}}),
            "Display name cannot be empty");
  // A missing key is refused as a bad argument, with a different message from a blank name.
  EXPECT_EQ(error("update_entity", {{"entityId", "a"}, {"entityType", "Person"}}),
            "invalid args `displayName` for command `update_entity`: command update_entity missing required key "
            "displayName");
  // The profile entity exists and its type matches, yet its reserved id alone is enough for a
  // refusal.
  EXPECT_EQ(error("update_entity",
                  {{"entityId", "profile-default"}, {"entityType", "User_Profile"}, {"displayName", "Me"}}),
            "Refusing to write reserved entity id 'profile-default': only the dedicated profile sync path may "
            "update the user profile entity");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'nobody'"), "0");
}

TEST_F(GraphEditCommandsTest, MergeMovesRelationshipsAndDropsRepeats) {
  // The count of 3 covers t2, t3 and t4, all of b's relationships, including the one then dropped
  // as a repeat.
  EXPECT_EQ(ok("merge_entities", {{"sourceId", "b"}, {"targetId", "a"}}),
            Json::parse(R"({"status":"merged","source_entity_id":"b","target_entity_id":"a",)"
                        R"("relationships_migrated":3})"));
  // b's WORKS_AT repeats a's and goes; KNOWS now loops on a.
  EXPECT_EQ(triples(), (std::vector<std::string>{"a WORKS_AT acme", "a KNOWS a", "a FOUNDED acme"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'b'"), "0");

  // Refusals are answers the page shows, and change nothing.
  EXPECT_EQ(ok("merge_entities", {{"sourceId", "a"}, {"targetId", "a"}}),
            Json::parse(R"({"status":"error","message":"source and target cannot be the same entity"})"));
  // The first merge removed b, so repeating it finds no source.
  EXPECT_EQ(ok("merge_entities", {{"sourceId", "b"}, {"targetId", "a"}}),
            Json::parse(R"({"status":"error","message":"Source entity 'b' not found"})"));
  EXPECT_EQ(triples().size(), 3u);
}

TEST_F(GraphEditCommandsTest, DeletePreviewsThenRemovesTheEntityWithItsRelationships) {
  // The preview reports what would go, here t2, t3 and t4, where b is the subject of each.
  const Json preview = ok("delete_entity", {{"entityId", "b"}, {"dryRun", true}});
  EXPECT_EQ(preview, Json::parse(R"({"status":"would_delete","dry_run":true,"entity_id":"b","entity_type":"Person",)"
                                 R"("display_name":"Ann  Lee","relationships_removed":3,"embeddings_removed":0})"));
  // All four relationships are still there after the dry run.
  EXPECT_EQ(triples().size(), 4u);

  // Without dryRun the command really deletes, so the preview has to be asked for.
  EXPECT_EQ(ok("delete_entity", {{"entityId", "b"}})["status"], "deleted");
  // Only t1 does not touch b. The KNOWS link goes too, although its other end, a, stays.
  EXPECT_EQ(triples(), (std::vector<std::string>{"a WORKS_AT acme"}));
  EXPECT_EQ(ok("delete_entity", {{"entityId", "b"}}),
            Json::parse(R"({"status":"not_found","entity_id":"b","message":"Entity not found"})"));
  // The text "yes" is not taken as a boolean. Searching backwards from position 0 can match only
  // at the start, so this is a prefix check.
  EXPECT_EQ(error("delete_entity", {{"entityId", "a"}, {"dryRun", "yes"}}).rfind("invalid args `dryRun`", 0), 0u);
}

TEST_F(GraphEditCommandsTest, DeleteRelationshipByItsId) {
  EXPECT_EQ(ok("delete_relationship", {{"tripleId", "t3"}}),
            Json::parse(R"({"status":"deleted","triple_id":"t3","deleted_count":1})"));
  // Deleting the same id again is a normal answer with its own status, so a repeated request does
  // no harm.
  EXPECT_EQ(ok("delete_relationship", {{"tripleId", "t3"}})["status"], "not_found");
  // Only the named triple goes; both of its entities keep their other relationships, in the same
  // order.
  EXPECT_EQ(triples(), (std::vector<std::string>{"a WORKS_AT acme", "b WORKS_AT acme", "b FOUNDED acme"}));
}

}  // namespace
