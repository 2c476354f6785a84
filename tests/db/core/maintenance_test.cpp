/*
 * Tests the full data reset against a seeded database: what it deletes, what it keeps, what it
 * rebuilds and what it records as deleted. The fixture fills the tables before each test, and the
 * tests then look at them through plain queries after the reset. Two tests make the reset fail, by
 * a missing table and by a foreign reference, and expect the earlier contents back. Others check
 * that the full-text indexes still follow their tables and that an emptied database gets its
 * profile again.
 */
#include <gtest/gtest.h>

#include "db/clear_data.hpp"
#include "db/core/maintenance.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace {

class ClearAllData : public test_support::DbTest {
 protected:
  // Initialization has to come first, as it creates the tables and the 'profile-default' entity
  // that the seeded graph edge starts from. EXPECT is used because a fatal assertion returns from
  // the function, which a constructor doesn't allow. The seed pairs cases that differ: an inferred
  // and a confirmed fact, an outcome with a task and one without.
  ClearAllData() {
    EXPECT_TRUE(db::init_database(db_path_).has_value());
    exec(
        "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('p-ann', 2, 'Person', 'Ann');"
        "INSERT INTO embeddings (chunk_id, entity_id, content, source_file) VALUES ('c1', 'p-ann', 'text', '/v/a.md');"
        "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES ('t', 'profile-default', "
        "'KNOWS', 'p-ann');"
        "INSERT INTO timeline_events (event_id, event_type) VALUES ('e', 'Note');"
        "INSERT INTO document_provenance (source_file, provenance) VALUES ('/v/a.md', 'derived');"
        "INSERT INTO file_cache (file_path) VALUES ('/v/a.md');"
        "INSERT INTO facts (id, domain, kind, statement, status) VALUES ('f1', 'd', 'k', 's', 'inferred'), ('f2', "
        "'d', 'k', 's', 'user_confirmed');"
        "INSERT INTO job_postings (id, company, title) VALUES ('job-1', 'Acme', 'Engineer');"
        "INSERT INTO posting_documents (posting_id, file_path) VALUES ('job-1', '/v/a.md');"
        "INSERT INTO tasks (id, title, status) VALUES ('task-1', 'Write report', 'Active'), ('task-2', 'Call', "
        "'Active');"
        "INSERT INTO outcomes (id, task_id, outcome_type, title, date) VALUES ('out-1', 'task-1', 'win', 'Report "
        "done', '2025-01-01'), ('out-2', NULL, 'note', 'Loose', '2025-01-02');"
        "INSERT INTO watch_roots (root_id) VALUES ('/v');"
        "INSERT INTO app_settings (key, value) VALUES ('k', 'v');"
        "INSERT INTO paired_devices (device_id) VALUES ('dev');");
  }
};

TEST_F(ClearAllData, WipesTheMemoryKeepsWorkRecordsAndTombstonesWhatPeersHold) {
  ASSERT_TRUE(db::clear_all_data(db_path_).has_value());
  for (const char* table : {"embeddings", "timeline_events", "document_provenance", "file_cache", "facts",
                            "job_postings", "posting_documents"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // This table has one row per indexed document, so zero shows that the index itself was emptied,
  // not just the table it covers.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings_fts_docsize"), "0");
  for (const char* table : {"tasks", "outcomes", "watch_roots", "app_settings", "paired_devices"}) {
    EXPECT_NE(scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // The confirmed fact gets a tombstone just as the inferred one does.
  EXPECT_EQ(scalar("SELECT group_concat(fact_id) FROM fact_tombstones"), "f1,f2");
  // One time is taken for the whole reset: the facts share it, and the posting tombstone below
  // must carry the same one.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT deleted_at) FROM fact_tombstones"), "1");
  EXPECT_EQ(scalar("SELECT posting_id FROM posting_tombstones"), "job-1");
  EXPECT_EQ(scalar("SELECT deleted_at FROM posting_tombstones"), scalar("SELECT deleted_at FROM fact_tombstones"));
  // A UTC time with milliseconds, such as 2025-01-01T00:00:00.000Z, has 24 characters and ends in
  // Z.
  EXPECT_EQ(scalar("SELECT length(deleted_at) || substr(deleted_at, 24) FROM fact_tombstones"), "24Z");
  EXPECT_EQ(scalar("SELECT rowid || entity_type FROM entities WHERE entity_id = 'profile-default'"), "1User_Profile");
  // The seed adds no entities for tasks or outcomes, so these four come from the reset, built from
  // the work records it kept. 'p-ann' is gone. The inner ORDER BY fixes the order in which the
  // names are joined.
  EXPECT_EQ(scalar("SELECT group_concat(entity_id || ':' || entity_type) FROM (SELECT * FROM entities WHERE entity_id "
                   "!= 'profile-default' ORDER BY entity_id)"),
            "out-1:Outcome,out-2:Outcome,task-1:Task,task-2:Task");
  // 'out-2' has no task and so gets no edge, and the old KNOWS edge is gone.
  EXPECT_EQ(scalar("SELECT group_concat(subject_id || '>' || predicate || '>' || object_id) FROM knowledge_graph"),
            "out-1>OUTCOME_OF>task-1");
}

TEST_F(ClearAllData, LeavesTheFullTextIndexesEmptyAndStillKeptUpToDate) {
  exec("INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('c2', 'heron colony', '/v/b.md')");
  ASSERT_TRUE(db::clear_all_data(db_path_).has_value());
  // The index agrees with its (now empty) table: nothing old is found.
  exec("INSERT INTO embeddings_fts(embeddings_fts) VALUES ('integrity-check')");
  // This command makes SQLite raise an error if the index and the table's contents disagree.
  exec("INSERT INTO entities_fts(entities_fts) VALUES ('integrity-check')");
  // 'text' comes from the seeded chunk and 'heron' from the one added above, so neither may be
  // found.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'heron OR text'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities_fts WHERE entities_fts MATCH 'Ann'"), "0");
  // The profile survives the reset, so it must be searchable afterwards; an index merely left
  // empty would fail here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities_fts WHERE entities_fts MATCH 'Profile'"), "1");
  // Rows written afterwards reach the index, and leave it when deleted.
  exec("INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('c3', 'heron nest', '/v/c.md');"
       "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('p-bo', 99, 'Person', 'Bo')");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'heron'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities_fts WHERE entities_fts MATCH 'Bo'"), "1");
  // Deleting directly, without the reset, shows that the delete triggers work again; without them
  // the old words would still match.
  exec("DELETE FROM embeddings; DELETE FROM entities WHERE entity_id = 'p-bo'");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'heron'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities_fts WHERE entities_fts MATCH 'Bo'"), "0");
  exec("INSERT INTO embeddings_fts(embeddings_fts) VALUES ('integrity-check')");
  exec("INSERT INTO entities_fts(entities_fts) VALUES ('integrity-check')");
}

TEST_F(ClearAllData, AFailedStepLeavesEverythingInPlace) {
  // Without this table the reset fails at the step that records deleted postings.
  exec("DROP TABLE posting_tombstones");
  auto rc = db::clear_all_data(db_path_);
  ASSERT_FALSE(rc.has_value());
  EXPECT_EQ(db::db_error_message(rc.error()),
            "Query execution failed: inserting posting tombstones on reset: no such table: posting_tombstones");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts"), "2");
  // No tombstone may remain for a fact that still exists, or the two tables would contradict each
  // other.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fact_tombstones"), "0");
  // These are 'p-ann' and the profile; entities for tasks and outcomes must not appear from a
  // reset that failed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'text'"), "1");
  // The triggers must outlast a failed reset too, or later deletes would leave stale entries in
  // the indexes.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('embeddings_ad', "
                   "'entities_ad')"),
            "2");
}

TEST_F(ClearAllData, RefusesToLeaveRowsPointingAtWhatItDeleted) {
  // A table the wipe does not know about still points at an entity.
  exec("CREATE TABLE entity_notes (entity_id TEXT REFERENCES entities(entity_id));"
       "INSERT INTO entity_notes VALUES ('p-ann')");
  auto rc = db::clear_all_data(db_path_);
  ASSERT_FALSE(rc.has_value());
  // The error names the table holding the reference first and then the table it points at.
  EXPECT_EQ(db::db_error_message(rc.error()),
            "Query execution failed: reset left rows of entity_notes pointing at entities");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'text'"), "1");
  // A reference broken before, elsewhere, is not the wipe's to refuse.
  exec("DELETE FROM entity_notes; PRAGMA foreign_keys = OFF;"
       "INSERT INTO chat_messages (id, agent_id, body, reply_to) VALUES ('m2', 'a', 'b', 'gone')");
  // The row in entity_notes had to go first, because the refused reset left it in place and it
  // would cause the same refusal again.
  EXPECT_TRUE(db::clear_all_data(db_path_).has_value());
}

TEST_F(ClearAllData, OnAnEmptyDatabaseLeavesTheProfile) {
  // Rows that refer to others are deleted before the rows they refer to. Even the profile is
  // removed, so the reset has to create it and can't just spare it.
  exec("DELETE FROM knowledge_graph; DELETE FROM embeddings; DELETE FROM outcomes; DELETE FROM tasks; DELETE FROM "
       "entities");
  ASSERT_TRUE(db::clear_all_data(db_path_).has_value());
  EXPECT_EQ(scalar("SELECT group_concat(entity_id) FROM entities"), "profile-default");
  // The reset has already emptied the file cache, so this also shows that clearing an empty one
  // succeeds.
  ASSERT_TRUE(db::clear_file_cache(db_path_).has_value());
}

}  // namespace
