/*
 * Checks that db::init_database upgrades a database of an older shape without losing its data. The
 * fixture writes the old tables and rows by plain SQL, the test then calls init_database on the
 * same path, and single-value queries inspect the result. The two tests differ in the rowid of the
 * legacy profile, which decides whether it can simply take the new id or has to be merged. Both
 * call init_database a second time, because an upgraded database must also start normally.
 */
#include <gtest/gtest.h>

#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace {

// A database as an older version left it: entities with a CHECK on the type
// and no name index, the legacy profile id, old-style file entities, paths in
// other spellings, duplicate chunks, tables without their later columns, and
// retired tables.
class OldSchema : public test_support::DbTest {
 protected:
  // Must run before init_database, since its CREATE TABLE statements expect an empty database. The
  // flag gives the legacy profile rowid 1 or 5; both are free, as the other entities take 2, 3 and
  // 4 and the column is UNIQUE.
  void make_old_database(bool legacy_profile_has_rowid_one) {
    auto conn = db::open_connection(db_path_);
    ASSERT_TRUE(conn.has_value());
    const std::string legacy_rowid = legacy_profile_has_rowid_one ? "1" : "5";
    // The rows are chosen to collide once paths are made canonical. Chunks c1 and c2 hold the same
    // text under '/vault//a.md' and '/vault/a.md', so they are duplicates only after the spelling
    // is fixed, and the two file_cache rows would then share one primary key. Chunks c4 and c5
    // also share a text but have no file. Entities are inserted before the rows that refer to
    // them.
    auto rc = conn->exec(
        "CREATE TABLE entities (entity_id TEXT PRIMARY KEY, rowid INTEGER UNIQUE, entity_type TEXT NOT NULL CHECK "
        "(entity_type IN ('Person','Data_Source','User_Profile','Organization')), display_name TEXT NOT NULL, "
        "metadata JSON);"
        "CREATE TABLE knowledge_graph (triple_id TEXT PRIMARY KEY, subject_id TEXT REFERENCES entities(entity_id), "
        "predicate TEXT NOT NULL, object_id TEXT REFERENCES entities(entity_id), confidence_score REAL, last_updated "
        "DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "CREATE TABLE embeddings (chunk_id TEXT PRIMARY KEY, entity_id TEXT REFERENCES entities(entity_id), content "
        "TEXT NOT NULL, embedding BLOB, source_file TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "CREATE TABLE timeline_events (event_id TEXT PRIMARY KEY, entity_id TEXT REFERENCES entities(entity_id), "
        "event_type TEXT NOT NULL, content TEXT, metadata JSON, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "CREATE TABLE file_cache (file_path TEXT PRIMARY KEY, last_modified TEXT, file_size INTEGER);"
        "CREATE TABLE access_scopes (agent_id TEXT PRIMARY KEY, profile_scope INTEGER DEFAULT 0, "
        "communication_scope INTEGER DEFAULT 0, full_rw_scope INTEGER DEFAULT 0, granted_at DATETIME);"
        "CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT, status TEXT NOT NULL, "
        "due_date TEXT, priority TEXT, category TEXT, related_entities JSON, expected_outcomes JSON, "
        "linked_outcome_ids JSON, created_at DATETIME, updated_at DATETIME);"
        "CREATE TABLE facts (id TEXT PRIMARY KEY, domain TEXT NOT NULL, kind TEXT NOT NULL, statement TEXT NOT "
        "NULL, fields TEXT NOT NULL DEFAULT '{}', tags TEXT NOT NULL DEFAULT '[]', sources TEXT NOT NULL DEFAULT "
        "'[]', status TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 1, parent_id TEXT, proposed_by TEXT, "
        "proposed_at DATETIME, confirmed_by TEXT, confirmed_at DATETIME, reviewed_by TEXT, reviewed_at DATETIME);"
        "CREATE TABLE linked_accounts (id TEXT);"
        "CREATE TABLE access_requests (id TEXT);"
        "INSERT INTO entities VALUES ('exec-profile-default', " + legacy_rowid + ", 'User_Profile', 'Ann Example', "
        "'{\"city\":\"Oslo\"}');"
        "INSERT INTO entities VALUES ('p-bob', 2, 'Person', 'Bob', NULL);"
        "INSERT INTO entities VALUES ('legacy-doc', 3, 'Data_Source', 'old.md', NULL);"
        "INSERT INTO entities VALUES ('file:/vault/notes/', 4, 'Data_Source', 'notes', NULL);"
        "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) VALUES "
        "('exec-profile-default_knows_p-bob', 'exec-profile-default', 'KNOWS', 'p-bob', 1.0),"
        "('exec-profile-default_attended_legacy', 'exec-profile-default', 'ATTENDED', 'legacy-doc', 1.0),"
        "('t-notes', 'exec-profile-default', 'ATTENDED', 'file:/vault/notes/', 1.0);"
        "INSERT INTO embeddings (chunk_id, entity_id, content, source_file) VALUES "
        "('c1', 'exec-profile-default', 'same text', '/vault//a.md'),"
        "('c2', NULL, 'same text', '/vault/a.md'),"
        "('c3', NULL, 'other text', '/vault/a.md'),"
        "('c4', NULL, 'loose text', NULL),"
        "('c5', NULL, 'loose text', NULL);"
        "INSERT INTO timeline_events (event_id, entity_id, event_type, content) VALUES ('e1', 'exec-profile-default', "
        "'Note', 'hello');"
        "INSERT INTO file_cache VALUES ('/vault/b.md/', 'old', 1), ('/vault/b.md', 'new', 2);"
        "INSERT INTO facts (id, domain, kind, statement, status, proposed_at, confirmed_at) VALUES "
        "('f1', 'career', 'role', 's', 'user_confirmed', '2024-01-01T00:00:00.000Z', '2024-02-01T00:00:00.000Z');");
    ASSERT_TRUE(rc.has_value()) << rc.error().message;
  }
};

TEST_F(OldSchema, IsBroughtToTheCurrentShapeKeepingItsData) {
  make_old_database(true);
  ASSERT_TRUE(db::init_database(db_path_).has_value());

  // The CHECK is gone, any type is accepted, and the name index is complete
  // and kept in step by its triggers.
  EXPECT_EQ(scalar("SELECT instr(sql, 'CHECK') FROM sqlite_master WHERE name = 'entities'"), "0");
  // 'Concept' is not in the old CHECK list, so the insert itself shows that the constraint no
  // longer applies.
  exec("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('x', 50, 'Concept', 'Zeppelin')");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities_fts WHERE entities_fts MATCH 'zeppelin'"), "1");
  // Bob was stored before the index existed, so this hit shows that the index was filled from the
  // old rows and not only by triggers.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities_fts WHERE entities_fts MATCH 'bob'"), "1");
  exec("UPDATE entities SET display_name = 'Robert' WHERE entity_id = 'p-bob'");
  // The old name must leave the index on an update; otherwise a search would still find the entity
  // under 'bob'.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities_fts WHERE entities_fts MATCH 'bob'"), "0");
  // Inserting into the column named after the table is how SQLite's full-text tables take
  // commands. This one adds no row and raises an error if the index is inconsistent.
  exec("INSERT INTO entities_fts(entities_fts) VALUES('integrity-check')");

  // Legacy profile renamed everywhere; its own name kept.
  EXPECT_EQ(scalar("SELECT display_name || '|' || rowid FROM entities WHERE entity_id = 'profile-default'"),
            "Ann Example|1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'exec-profile-default'"), "0");
  EXPECT_EQ(scalar("SELECT entity_id FROM embeddings WHERE chunk_id = 'c1'"), "profile-default");
  EXPECT_EQ(scalar("SELECT entity_id FROM timeline_events"), "profile-default");
  // The triple id contains the subject's id, so the rename has to rewrite the key as well:
  // 'exec-profile-default_knows_p-bob' loses its 'exec-' prefix.
  EXPECT_EQ(scalar("SELECT triple_id FROM knowledge_graph WHERE predicate = 'KNOWS'"), "profile-default_knows_p-bob");

  // Old-style file entities and their relations are gone; file ids canonical.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'legacy-doc'"), "0");
  // Only the object changes here, losing its trailing slash; 't-notes' does not contain the
  // profile id and stays as it was. The entity's own id must change in step, or the relation would
  // point at nothing.
  EXPECT_EQ(scalar("SELECT object_id FROM knowledge_graph WHERE triple_id = 't-notes'"), "file:/vault/notes");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'file:/vault/notes'"), "1");

  // Paths canonical; same-file duplicates merged, file-less chunks untouched.
  EXPECT_EQ(scalar("SELECT group_concat(chunk_id) FROM (SELECT chunk_id FROM embeddings ORDER BY chunk_id)"),
            "c1,c3,c4,c5");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT source_file) FROM embeddings WHERE source_file IS NOT NULL"), "1");
  // A second surviving row would show up after a comma. The values left are those of the row
  // spelled with the trailing slash, 'old' and not 'new', and the added index_status reads
  // 'indexed'.
  EXPECT_EQ(scalar("SELECT group_concat(file_path || '=' || last_modified || '/' || index_status) FROM file_cache"),
            "/vault/b.md=old/indexed");

  // Columns added, retired tables dropped, facts back-filled.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('tasks') WHERE name IN ('start_at', 'claimed_by', "
                   "'version', 'origin')"),
            "4");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('access_scopes') WHERE name = 'auto_granted'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('linked_accounts', 'access_requests')"), "0");
  // The fact had no updated_at column before. The value comes from confirmed_at, 2024-02-01, and
  // not from the earlier proposed_at, 2024-01-01.
  EXPECT_EQ(scalar("SELECT updated_at FROM facts"), "2024-02-01T00:00:00.000Z");

  // A second start finds nothing left to do.
  test_support::StdoutCapture capture;
  // The capture starts after the first run, so only this run's output is searched. The stem
  // 'Migrat' matches both 'Migrating' and 'Migrated'.
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  EXPECT_EQ(capture.text().find("Migrat"), std::string::npos);
}

// With the legacy profile at rowid 5, the surviving profile must still end up at rowid 1 under the
// new id, carrying the legacy name and metadata.
TEST_F(OldSchema, LegacyProfileBesideASeededProfileMergesIntoItAndStartsAgain) {
  make_old_database(false);
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  // Joining the ids instead of counting them shows both that one profile is left and which one it
  // is.
  EXPECT_EQ(scalar("SELECT group_concat(entity_id) FROM entities WHERE entity_type = 'User_Profile'"),
            "profile-default");
  EXPECT_EQ(scalar("SELECT rowid || '|' || display_name || '|' || metadata FROM entities WHERE entity_id = "
                   "'profile-default'"),
            "1|Ann Example|{\"city\":\"Oslo\"}");
  EXPECT_EQ(scalar("SELECT entity_id FROM timeline_events"), "profile-default");
  EXPECT_EQ(scalar("SELECT subject_id FROM knowledge_graph WHERE predicate = 'KNOWS'"), "profile-default");
  exec("PRAGMA foreign_key_check");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
  ASSERT_TRUE(db::init_database(db_path_).has_value());
}

}  // namespace
