/*
 * Checks the two edits that remove an entity: merging it into another and deleting it. Both have
 * to bring relationships, and deletion also stored chunks, into line with the removal, and both
 * must undo everything when the database refuses to delete the entity row. The tests therefore
 * compare whole tables before and after, and provoke refusals through rows that still refer to the
 * profile.
 */
#include "db/graph/graph_edits.hpp"

#include <gtest/gtest.h>

#include "support/graph_test_support.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

class MergeTest : public test_support::GraphTest {
 protected:
  // The base setup runs first because the inserts need the database it prepares. With the profile,
  // these four make the five rows counted in the refusal test.
  void SetUp() override {
    GraphTest::SetUp();
    insert_entity("A", "Organization", "Acme", R"({"alias":"src"})");
    insert_entity("B", "Company", "Acme Inc", R"({"keep":true})");
    insert_entity("C", "Person", "Carol");
    insert_entity("D", "Person", "Dan");
  }
};

TEST_F(MergeTest, RepointsTriplesReducesDuplicatesAndDeletesSource) {
  insert_triple("t1", "A", "WORKS_FOR", "C", 0.3);   // older than B's twin: survives
  insert_triple("t2", "B", "WORKS_FOR", "C", 0.9);
  insert_triple("t3", "A", "COMPETES_WITH", "B");
  insert_triple("t4", "A", "COMPETES_WITH", "A");
  insert_triple("t5", "C", "KNOWS", "D", 0.1);       // a duplicate pair unrelated to the merge
  insert_triple("t6", "C", "KNOWS", "D", 0.2);
  auto result = db::merge_entities(db_path_, "  A\n", " B ");
  ASSERT_TRUE(result.has_value()) << db::db_error_message(result.error());
  // t1, t3 and t4 name A, so three are migrated. t4 has A at both ends and counts once, and
  // triples dropped later as duplicates still count.
  EXPECT_EQ(util::dump_json(*result),
            R"({"status":"merged","source_entity_id":"A","target_entity_id":"B","relationships_migrated":3})");
  // Once A is replaced by B, t1 equals t2 and t3 equals t4. The older row of each pair stays with
  // its own confidence, so 0.3 survives over 0.9. The clean-up covers the whole table, which is
  // why t6 goes as well.
  EXPECT_EQ(scalar("SELECT group_concat(triple_id || ':' || subject_id || '>' || object_id || '@' || "
                   "confidence_score, ' ') FROM (SELECT * FROM knowledge_graph ORDER BY rowid)"),
            "t1:B>C@0.3 t3:B>B@1.0 t5:C>D@0.1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'A'"), "0");
  EXPECT_EQ(scalar("SELECT entity_type || display_name || metadata FROM entities WHERE entity_id = 'B'"),
            R"(CompanyAcme Inc{"keep":true})");
}

// An entity flagged as a likely duplicate of the merged one loses the flag:
// it would name an entity that is gone. Other flags and keys stay.
TEST_F(MergeTest, FlagsThatNamedTheMergedEntityAreCleared) {
  // E is flagged as a duplicate of C and is also the merge target, so its flag must go. The
  // metadata of G is no JSON and must neither fail the merge nor be altered.
  insert_entity("E", "Person", "Carol B", R"({"possible_duplicate_of":"C","team":"north"})");
  insert_entity("F", "Person", "Dan B", R"({"possible_duplicate_of":"D"})");
  insert_entity("G", "Person", "Gil", "not json");
  ASSERT_TRUE(db::merge_entities(db_path_, "C", "E"));
  EXPECT_EQ(scalar("SELECT metadata FROM entities WHERE entity_id = 'E'"), R"({"team":"north"})");
  EXPECT_EQ(scalar("SELECT metadata FROM entities WHERE entity_id = 'F'"), R"({"possible_duplicate_of":"D"})");
  EXPECT_EQ(scalar("SELECT metadata FROM entities WHERE entity_id = 'G'"), "not json");
}

TEST_F(MergeTest, RefusalsAndMissingEntitiesChangeNothing) {
  insert_triple("t1", "A", "WORKS_FOR", "C");
  struct Case {
    std::string source, target, expected;  // an error text, or the result object
  };
  // Blank ids are a real error, while the other refusals are successful results with status error,
  // so a caller has to look at both. Ids are trimmed before they are compared. With both entities
  // missing, the source is the one reported.
  const Case cases[] = {
      {" ", "B", "source_entity_id and target_entity_id are required"},
      {"A", "", "source_entity_id and target_entity_id are required"},
      {"A", " A ", R"({"status":"error","message":"source and target cannot be the same entity"})"},
      {"X", "Y", R"({"status":"error","message":"Source entity 'X' not found"})"},
      {"A", "Y", R"({"status":"error","message":"Target entity 'Y' not found"})"},
      {"a", "B", R"({"status":"error","message":"Source entity 'a' not found"})"},
  };
  for (const auto& c : cases) {
    auto r = db::merge_entities(db_path_, c.source, c.target);
    EXPECT_EQ(r ? util::dump_json(*r) : r.error().detail, c.expected) << c.source << " -> " << c.target;
  }
  EXPECT_EQ(triples(), "A|WORKS_FOR|C|1.0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities"), "5");
}

TEST_F(MergeTest, RefusedSourceDeletionRollsBackTheWholeMerge) {
  // The profile is named by a timeline event, so it cannot be deleted; the
  // merge must then leave the triples, duplicates included, as they were.
  exec("INSERT INTO timeline_events (event_id, entity_id, event_type, content) VALUES ('e1', 'profile-default', "
       "'Daily_Log', 'x')");
  // A finished merge would have moved t1 to B and dropped t3 as a duplicate of t2. Finding all
  // three unchanged shows that the earlier steps were undone together with the failed deletion.
  insert_triple("t1", "profile-default", "KNOWS", "C");
  insert_triple("t2", "C", "KNOWS", "D");
  insert_triple("t3", "C", "KNOWS", "D");
  auto r = db::merge_entities(db_path_, "profile-default", "B");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, db::DbError::Kind::Query);
  EXPECT_NE(r.error().detail.find("FOREIGN KEY"), std::string::npos) << r.error().detail;
  EXPECT_EQ(triples(), "profile-default|KNOWS|C|1.0;C|KNOWS|D|1.0;C|KNOWS|D|1.0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'profile-default'"), "1");
}

class DeleteEntityTest : public test_support::GraphTest {};

TEST_F(DeleteEntityTest, DryRunThenDeleteWithTriplesAndChunks) {
  // t1, t2 and t3 touch the note, and t3 counts once although it does so at both ends. Chunks
  // belong to the entity when their path equals its id, which gives c1 and c2.
  insert_entity("/vault/notes.md", "Doc", "notes");
  insert_entity("C", "Person", "Carol");
  insert_triple("t1", "/vault/notes.md", "MENTIONS", "C");
  insert_triple("t2", "C", "WROTE", "/vault/notes.md");
  insert_triple("t3", "/vault/notes.md", "SAME_AS", "/vault/notes.md");
  insert_triple("t4", "C", "KNOWS", "C");
  insert_chunk("c1", "/vault/notes.md", "one");
  insert_chunk("c2", "/vault/notes.md", "two");
  insert_chunk("c3", "/vault/other.md", "three");

  const std::string dry =
      R"({"status":"would_delete","dry_run":true,"entity_id":"/vault/notes.md","entity_type":"Doc",)"
      R"("display_name":"notes","relationships_removed":3,"embeddings_removed":2})";
  EXPECT_EQ(util::dump_json(*db::delete_entity(db_path_, " /vault/notes.md ", true)), dry);
  // The same answer a second time shows that the first dry run removed nothing.
  EXPECT_EQ(util::dump_json(*db::delete_entity(db_path_, "/vault/notes.md", true)), dry);
  EXPECT_EQ(util::dump_json(*db::delete_entity(db_path_, "/vault/notes.md", false)),
            R"({"status":"deleted","entity_id":"/vault/notes.md","entity_type":"Doc","display_name":"notes",)"
            R"("relationships_removed":3,"embeddings_removed":2})");
  EXPECT_EQ(triples(), "C|KNOWS|C|1.0");
  EXPECT_EQ(scalar("SELECT group_concat(chunk_id) FROM embeddings"), "c3");

  // Deleting again is a successful result with status not_found; a blank id is an error.
  EXPECT_EQ(util::dump_json(*db::delete_entity(db_path_, "/vault/notes.md", false)),
            R"({"status":"not_found","entity_id":"/vault/notes.md","message":"Entity not found"})");
  EXPECT_EQ(db::delete_entity(db_path_, " \t", true).error(), db::DbError::query("entity_id cannot be empty"));
}

TEST_F(DeleteEntityTest, RefusedProfileDeletionKeepsTriplesAndChunks) {
  insert_entity("C", "Person", "Carol");
  insert_triple("t1", "profile-default", "KNOWS", "C");
  // c1 has the profile id as its path and would be deleted with it. c2 has another path but is
  // stored under the profile, so its reference blocks the deletion. The dry run just counts and
  // does not meet that refusal. Afterwards c1 has to be back too.
  insert_chunk("c1", "profile-default", "named like the profile");
  insert_chunk("c2", "/vault/a.md", "stored under the profile");
  auto dry = db::delete_entity(db_path_, "profile-default", true);
  ASSERT_TRUE(dry.has_value());
  EXPECT_EQ((*dry)["relationships_removed"], 1);
  EXPECT_EQ((*dry)["embeddings_removed"], 1);
  auto r = db::delete_entity(db_path_, "profile-default", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().detail.find("FOREIGN KEY"), std::string::npos);
  EXPECT_EQ(triples(), "profile-default|KNOWS|C|1.0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), "2");
}

}  // namespace
