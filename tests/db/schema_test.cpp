/*
 * Runs the schema set-up on a real encrypted database file and checks what it leaves behind,
 * mostly by reading SQLite's own catalogue, sqlite_master. Each test that needs a finished
 * database calls init_database itself, then looks through a connection from the fixture. One group
 * pins the objects, the seeded profile row and the effect of a second run. The rest cover an open
 * that fails, with the path kept out of the shown message, and the bytes on disk, which must not
 * show the stored text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace {

using test_support::DbTest;

// Gives the names as a set, so creation order does not matter to the callers and they can ask for
// one name or compare the whole.
std::set<std::string> names_of(DbTest& t, db::GatedConnection& conn, const std::string& type) {
  std::set<std::string> names;
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?");
  (void)stmt->bind(1, type);
  // Two ways out: a step that fails makes the condition false, and a step that succeeds without a
  // row holds false and hits the break. An error thus ends the list early, and shows only as names
  // the caller then misses.
  while (auto row = stmt->step()) {
    if (!*row) break;
    names.insert(stmt->column_text(0));
  }
  (void)t;
  return names;
}

// Every object of the schema with its creating text ("-- type name table",
// then the text), in type and name order.
std::string master_listing(db::GatedConnection& conn) {
  // Sorting by type and name makes the text independent of the order in which the schema parts
  // create their objects.
  auto stmt = conn.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(stmt.has_value());
  std::string out;
  // The condition only guards against a statement that failed to prepare; the loop itself ends at
  // the break, on an error or after the last row.
  while (stmt) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out += "-- " + stmt->column_text(0) + " " + stmt->column_text(1) + " " + stmt->column_text(2) + "\n";
    // The indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have a NULL sql,
    // so they add just their heading line.
    if (!stmt->is_null(3)) out += stmt->column_text(3) + "\n";
  }
  return out;
}

class SchemaTest : public DbTest {};

// The file a new install writes is the format older and newer versions and
// paired devices read: the stores' schema parts must add up to exactly this.
TEST_F(SchemaTest, NewDatabaseHasTheRecordedSchema) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  // The comparison is of text, not of meaning: sqlite_master keeps the body of a CREATE statement
  // as it was written, so even changed spacing inside one makes this fail until the fixture is
  // changed with it.
  auto conn = open();
  EXPECT_EQ(master_listing(conn), test_support::read_all(std::filesystem::path(VELMORANT_SOURCE_DIR) /
                                                         "tests/fixtures/schema/new_database.txt"));
}

TEST_F(SchemaTest, NewDatabaseGetsEveryTableIndexTriggerAndTheProfile) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  auto conn = open();
  // Tables are checked by presence only, so further ones do not fail the test. Full-text indexes
  // need that, since FTS5 lists its own shadow tables here too.
  const auto tables = names_of(*this, conn, "table");
  for (const char* table : {"entities",
                            "knowledge_graph",
                            "embeddings",
                            "embeddings_fts",
                            "entities_fts",
                            "timeline_events",
                            "access_scopes",
                            "file_cache",
                            "indexed_files",
                            "app_settings",
                            "tasks",
                            "outcomes",
                            "task_outcomes",
                            "task_tombstones",
                            "watch_roots",
                            "agent_tokens",
                            "agent_events",
                            "agent_event_cursors",
                            "chat_messages",
                            "chat_receipts",
                            "paired_devices",
                            "sync_manifest",
                            "structured_tables",
                            "document_provenance",
                            "facts",
                            "fact_tombstones",
                            "fact_page_counts",
                            "agent_fact_domains",
                            "job_postings",
                            "posting_documents",
                            "posting_tombstones",
                            "agent_access_requests"}) {
    EXPECT_TRUE(tables.contains(table)) << table;
  }
  // As extra tables pass the loop above, names that must not appear need a check of their own.
  EXPECT_FALSE(tables.contains("access_requests"));
  EXPECT_FALSE(tables.contains("file_content_hashes"));

  const auto indexes = names_of(*this, conn, "index");
  for (const char* index :
       {"idx_embeddings_source_file", "idx_indexed_files_added", "idx_timeline_created", "idx_tasks_status",
        "idx_tasks_due_date", "idx_tasks_start_at", "idx_tasks_recurrence_parent", "idx_outcomes_task_id",
        "idx_outcomes_date", "idx_agent_tokens_agent", "idx_agent_events_type", "idx_chat_messages_created",
        "idx_paired_devices_revoked", "idx_sync_manifest_deleted", "idx_structured_tables_source_file",
        "idx_facts_domain_status", "idx_facts_page"}) {
    EXPECT_TRUE(indexes.contains(index)) << index;
  }
  const auto triggers = names_of(*this, conn, "trigger");
  // Unlike tables and indexes, the triggers are compared as a whole set: an added trigger fails
  // here as surely as a lost one.
  EXPECT_EQ(triggers,
            (std::set<std::string>{"embeddings_bi", "embeddings_ai", "embeddings_ad", "embeddings_au", "chunk_changes_bi",
                                   "chunk_changes_ai", "chunk_changes_ad", "chunk_changes_au", "entities_ai",
                                   "entities_ad", "entities_au", "facts_count_ai", "facts_count_ad", "facts_count_au",
                                   "indexed_files_bi", "indexed_files_ai", "indexed_files_ad", "indexed_files_au",
                                   "sync_manifest_change_ai", "sync_manifest_change_au", "sync_manifest_change_ad",
                                   "sync_held_hashes_ai", "sync_held_hashes_au", "sync_held_hashes_ad"}));

  // The rowid is part of the check because the seed must sit at rowid 1; a later test relies on
  // that place being contested.
  EXPECT_EQ(scalar("SELECT entity_id || '|' || rowid || '|' || entity_type || '|' || display_name || '|' || metadata "
                   "FROM entities"),
            "profile-default|1|User_Profile|My Profile|{}");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities"), "1");
  // Upgrade columns are in place on a new database, in their order.
  EXPECT_EQ(scalar("SELECT group_concat(name, ',') FROM pragma_table_info('tasks') WHERE cid >= 12"),
            "start_at,end_at,all_day,location,recurrence_rule,recurrence_parent_id,reminder_offset_minutes,origin,"
            "version,claimed_by,claimed_at");
  EXPECT_EQ(scalar("SELECT group_concat(name, ',') FROM pragma_table_info('paired_devices') WHERE cid >= 5"),
            "relay_url,direct_addresses,last_synced_at");
  EXPECT_EQ(scalar("SELECT group_concat(name, ',') FROM pragma_table_info('access_scopes') WHERE cid >= 7"),
            "auto_granted");
}

TEST_F(SchemaTest, RunningTwiceChangesNothing) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  // COALESCE matters: joining a NULL sql would make the whole item NULL, and group_concat skips
  // NULLs, so the automatic indexes would drop out of the comparison unseen.
  const std::string before = scalar("SELECT group_concat(type || name || COALESCE(sql, ''), '|') FROM sqlite_master");
  // Capturing starts after the first run, so the text compared below is the second run's output
  // alone.
  test_support::StdoutCapture capture;
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  const std::string output = capture.text();
  EXPECT_EQ(scalar("SELECT group_concat(type || name || COALESCE(sql, ''), '|') FROM sqlite_master"), before);
  EXPECT_EQ(output,
            "[Velmorant] Task and Outcome Linking tables initialized\n"
            "[Velmorant] Database initialized successfully\n");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities"), "1");
}

TEST_F(SchemaTest, ForeignRowWithRowidOneKeepsTheProfileSeedOut) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  // Puts a different entity at the rowid the seed uses. The next run must succeed all the same,
  // and must neither replace p1 nor add the profile under another rowid, hence the single id
  // expected.
  exec(
      "DELETE FROM entities; INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('p1', 1, "
      "'Person', 'Ann')");
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  EXPECT_EQ(scalar("SELECT group_concat(entity_id) FROM entities"), "p1");
}

TEST_F(SchemaTest, MissingFolderIsAConnectionErrorWithThePathRedacted) {
  // SQLite creates a missing database file but not a missing folder, so this open is bound to
  // fail.
  const std::string path = (dir_ / "no-such-folder" / "memory.db").string();
  auto rc = db::init_schema(path);
  ASSERT_FALSE(rc.has_value());
  EXPECT_EQ(rc.error().kind, db::DbError::Kind::Connection);
  EXPECT_EQ(db::db_error_message(rc.error()),
            "Database connection failed: Cannot open " + path + ": unable to open database file");
  EXPECT_EQ(db::fmt_db_error_redacted(rc.error()),
            "Database connection failed: Cannot open <path>: unable to open database file");
  // init_schema returns a structured error that still holds the path, while init_database returns
  // text ready to show, so the path must already be gone from it.
  auto shown = db::init_database(path);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(),
            "Failed to initialize database: Database connection failed: Cannot open <path>: unable to "
            "open database file");
}

TEST_F(SchemaTest, FileOnDiskIsEncryptedAndKeywordSearchRanks) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  exec(
      "INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('c1', 'zebra-marker-7731 lives in the "
      "savanna', '/v/a.md'), ('c2', 'zebra zebra zebra herds', '/v/b.md'), ('c3', 'nothing here', '/v/c.md')");
  {
    auto conn = open();
    // bm25 gives better matches lower values, so plain ascending order puts the best first: c2,
    // with the word three times in four, comes before c1, which has it once. c3 does not match.
    auto stmt = conn.prepare(
        "SELECT e.chunk_id FROM embeddings_fts f JOIN embeddings e ON e.rowid = f.rowid WHERE embeddings_fts MATCH ? "
        "ORDER BY bm25(embeddings_fts)");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    (void)stmt->bind(1, "zebra");
    std::vector<std::string> ids;
    while (auto row = stmt->step()) {
      if (!*row) break;
      ids.push_back(stmt->column_text(0));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"c2", "c1"}));
  }
  // The write-ahead log is encrypted page by page as well.
  const std::string log = test_support::read_all(db_path_ + "-wal");
  // Without this check an empty or missing log would let the search below pass without having
  // looked at anything.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("zebra-marker-7731"), std::string::npos);
  db::close_idle_connections();  // the last close folds the log into the file
  const std::string bytes = test_support::read_all(db_path_);
  ASSERT_GT(bytes.size(), 4096u);
  // An unencrypted SQLite file begins with exactly these 15 characters, followed by a zero byte.
  EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(bytes.find("zebra-marker-7731"), std::string::npos);
  // This is the display name of the seeded profile, so rows written during set-up are covered as
  // well as those inserted above.
  EXPECT_EQ(bytes.find("My Profile"), std::string::npos);
}

}  // namespace
