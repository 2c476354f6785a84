/*
 * Checks the links between the user's profile, files, tasks and outcomes against a real database
 * file. A test seeds rows, calls one db function on db_path_, then reads the tables back with
 * plain SQL, so both the result and the stored ids are pinned. Expected strings list rows in rowid
 * order, which makes the order of the seeding calls part of a test. The profile entity is expected
 * at rowid 1, and the relink test leaves it out by asking for rowid > 1.
 */
#include "db/graph/graph_links.hpp"

#include <gtest/gtest.h>

#include "support/graph_test_support.hpp"
#include "util/hash.hpp"

namespace {

class GraphLinksTest : public test_support::GraphTest {
 protected:
  std::string links() {
    // COALESCE turns the NULL that group_concat gives over no rows into an empty string. The inner
    // ORDER BY rowid lists the links in the order they were written, as "triple_id>object_id"
    // parted by spaces.
    return scalar("SELECT COALESCE(group_concat(triple_id || '>' || object_id, ' '), '') FROM (SELECT * FROM "
                  "knowledge_graph WHERE predicate = 'ATTENDED' ORDER BY rowid)");
  }
};

TEST_F(GraphLinksTest, AttendedLinkIsWrittenOnceAndKeepsAnExistingEntity) {
  // This entity exists before its file is linked, so its display name shows whether linking
  // overwrites a row it finds.
  insert_entity("file:/docs/old.pdf", "Data_Source", "Renamed by hand");
  ASSERT_TRUE(db::ensure_attended_link(db_path_, "/docs/My CV.pdf").has_value());
  // Linking the same path again must succeed and add no second row.
  ASSERT_TRUE(db::ensure_attended_link(db_path_, "/docs/My CV.pdf").has_value());
  ASSERT_TRUE(db::ensure_attended_link(db_path_, "/docs/old.pdf").has_value());
  // In the derived id the space, ":" and "/" each become "_", while "." and letter case stay.
  // "file:/docs/My CV.pdf" thus ends as "file__docs_My_CV.pdf", with two underscores for ":/". The
  // object id keeps the path unchanged.
  EXPECT_EQ(links(), "profile-default_attended_file__docs_My_CV.pdf>file:/docs/My CV.pdf "
                     "profile-default_attended_file__docs_old.pdf>file:/docs/old.pdf");
  // A newly made file entity is named after the last part of its path.
  EXPECT_EQ(scalar("SELECT display_name FROM entities WHERE entity_id = 'file:/docs/My CV.pdf'"), "My CV.pdf");
  EXPECT_EQ(scalar("SELECT display_name FROM entities WHERE entity_id = 'file:/docs/old.pdf'"), "Renamed by hand");
}

TEST_F(GraphLinksTest, FilesWhoseLinkIdsCollideAreEachLinked) {
  // "a b.pdf", "a_b.pdf" and "a:b.pdf" fold to the same derived id.
  for (const char* file : {"/v/a b.pdf", "/v/a_b.pdf", "/v/a:b.pdf", "/v/a_b.pdf"}) {
    // The fourth path repeats the second. It must find the row stored under the suffixed id, so
    // three links are expected from four calls.
    ASSERT_TRUE(db::ensure_attended_link(db_path_, file).has_value()) << file;
  }
  const std::string base = "profile-default_attended_file__v_a_b.pdf";
  auto suffix = [](const std::string& entity) {
    // The suffix is the first 16 hex digits of a hash over subject, predicate and object, parted
    // by \x1f. It hashes the unfolded entity id, so paths that fold alike still differ. The
    // literal is split after the first \x1f because the "A" of ATTENDED would otherwise be read as
    // a further hex digit of the escape.
    return "_" + util::sha256_hex("profile-default\x1f" "ATTENDED\x1f" + entity).substr(0, 16);
  };
  // The first file to arrive holds the plain id; the two that collide with it get the suffix.
  EXPECT_EQ(links(), base + ">file:/v/a b.pdf " + base + suffix("file:/v/a_b.pdf") + ">file:/v/a_b.pdf " + base +
                         suffix("file:/v/a:b.pdf") + ">file:/v/a:b.pdf");
}

TEST_F(GraphLinksTest, LinkRecreatesAMissingProfile) {
  exec("DELETE FROM entities WHERE entity_id = 'profile-default'");
  ASSERT_TRUE(db::ensure_attended_link(db_path_, "/v/x.md").has_value());
  // The recreated profile must be back at rowid 1 with NULL metadata. COALESCE is needed because
  // joining text to NULL with || gives NULL.
  EXPECT_EQ(scalar("SELECT rowid || COALESCE(metadata, 'NULL') FROM entities WHERE entity_id = 'profile-default'"),
            "1NULL");
}

TEST_F(GraphLinksTest, BackfillCountsIndexedFilesAndReportsThem) {
  // GoogleTest allows one stdout capture at a time, so GetCapturedStdout must end this one before
  // the next begins. With nothing indexed, the backfill prints nothing and returns 0.
  testing::internal::CaptureStdout();
  auto none = db::backfill_attended_links(db_path_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(none.value(), 0);

  // Three chunks from two files: the count is of distinct files, so 2 is expected and not 3.
  insert_chunk("c1", "/v/a.md", "x");
  insert_chunk("c2", "/v/a.md", "y");
  insert_chunk("c3", "/v/b.md", "z");
  testing::internal::CaptureStdout();
  auto two = db::backfill_attended_links(db_path_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Velmorant] Graph backfill: ensured ATTENDED links for 2 indexed files\n");
  EXPECT_EQ(two.value(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), "2");
}

TEST_F(GraphLinksTest, RelinkWritesTaskAndOutcomeEntitiesAndLinks) {
  // task-2 goes in before task-1 to show that the entities are written in id order. o-2 has no
  // task, and o-3 names a task that does not exist, which can be inserted only with foreign keys
  // switched off.
  exec("INSERT INTO tasks (id, title, status) VALUES ('task-2', 'Write report', 'Active'), ('task-1', 'Plan "
       "trip', 'Active');"
       "INSERT INTO outcomes (id, task_id, outcome_type, title, date) VALUES ('o-1', 'task-1', 'note', 'Booked', "
       "'2025-01-01'), ('o-2', NULL, 'note', 'Loose', '2025-01-02');"
       "PRAGMA foreign_keys = OFF;"
       "INSERT INTO outcomes (id, task_id, outcome_type, title, date) VALUES ('o-3', 'task-gone', 'note', 'Orphan', "
       "'2025-01-03');");
  ASSERT_TRUE(db::relink_tasks_and_outcomes(db_path_).has_value());
  EXPECT_EQ(scalar("SELECT group_concat(entity_id || '=' || entity_type || '=' || display_name, ';') FROM (SELECT * "
                   "FROM entities WHERE rowid > 1 ORDER BY rowid)"),
            "task-1=Task=Plan trip;task-2=Task=Write report;o-1=Outcome=Booked;o-2=Outcome=Loose;"
            "o-3=Outcome=Orphan");
  // The three outcomes become entities, but just o-1 has an existing task to link to.
  EXPECT_EQ(triples(), "o-1|OUTCOME_OF|task-1|1.0");
  ASSERT_TRUE(db::relink_tasks_and_outcomes(db_path_).has_value());  // idempotent
  EXPECT_EQ(triples(), "o-1|OUTCOME_OF|task-1|1.0");
}

TEST_F(GraphLinksTest, MirrorEntityIsDeletedOnlyWhenItMatches) {
  // The entity id differs from the task id in its metadata, so a match has to come from the
  // metadata value.
  insert_entity("tasks/weekly-report", "Task", "Weekly report", R"({"task_id":"task-9"})");
  insert_entity("x", "Person", "X");
  insert_triple("t1", "tasks/weekly-report", "MENTIONS", "x");
  insert_triple("t2", "x", "OWNS", "tasks/weekly-report");
  struct Case {
    std::string id, kind, key;
    std::vector<std::string> accepted;
  };
  // Each row spoils one part of a matching request: the accepted id, the kind, the metadata key,
  // then the entity id. A refusal is a successful result holding false, not an error.
  const Case refused[] = {
      {"tasks/weekly-report", "Task", "task_id", {"task-1"}},
      {"tasks/weekly-report", "Outcome", "task_id", {"task-9"}},
      {"tasks/weekly-report", "Task", "outcome_id", {"task-9"}},
      {"tasks/other", "Task", "task_id", {"task-9"}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(db::delete_task_mirror_entity(db_path_, c.id, c.kind, c.key, c.accepted).value(), false) << c.kind;
  }
  // Prefix and kind disagree: refused before the database is opened.
  EXPECT_EQ(db::delete_task_mirror_entity("/no/such/dir/x.db", "outcomes/x", "Task", "task_id", {}).value(), false);
  // An empty path gives the same refusal, because the "tasks/" prefix agrees with Task but no ids
  // are accepted.
  EXPECT_EQ(db::delete_task_mirror_entity("", "tasks/x", "Task", "task_id", {}).value(), false);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM knowledge_graph"), "2");

  // With id, kind, key and value in agreement the entity goes, together with the triples that name
  // it as subject (t1) and as object (t2).
  EXPECT_EQ(db::delete_task_mirror_entity(db_path_, "tasks/weekly-report", "Task", "task_id", {"task-9"}).value(),
            true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM knowledge_graph"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'tasks/weekly-report'"), "0");
}

// The second entities older versions made from the program's own task and
// outcome files go at start, with their triples and the flags naming them;
// entities of the user's files there, and one a timeline event names, stay.
TEST_F(GraphLinksTest, StartRemovesTheEntitiesMadeFromTaskAndOutcomeFiles) {
  // The task's own entity shares its display name with the file-made one below, and must survive.
  insert_entity("task-9", "Task", "Weekly report");
  insert_entity("tasks/weekly-report-9", "Task", "Weekly report",
                R"({"task_id":"task-9","possible_duplicate_of":"task-9"})");
  insert_entity("outcomes/call_20250402", "Outcome", "Called", R"({"outcome_id":"outcome-1","task_id":"task-9"})");
  // This one has no task_id in its metadata, which marks it as the user's own file.
  insert_entity("tasks/my-list", "Task", "My list", R"({"title":"My list"})");
  // It carries a task_id like the entities to be removed; the timeline event added below is what
  // keeps it.
  insert_entity("tasks/noted", "Task", "Noted", R"({"task_id":"task-8"})");
  insert_entity("p", "Person", "Weekly reporter", R"({"possible_duplicate_of":"tasks/weekly-report-9","k":1})");
  insert_triple("t1", "tasks/weekly-report-9", "MENTIONS", "p");
  insert_triple("t2", "p", "OWNS", "outcomes/call_20250402");
  insert_triple("t3", "p", "OWNS", "tasks/my-list");
  exec("INSERT INTO timeline_events (event_id, entity_id, event_type) VALUES ('e1', 'tasks/noted', 'Note')");
  // Running init_database again on the filled database stands for a program start and does the
  // clean-up.
  ASSERT_TRUE(db::init_database(db_path_));
  EXPECT_EQ(scalar("SELECT group_concat(entity_id, ' ') FROM (SELECT entity_id FROM entities WHERE entity_type IN "
                   "('Task', 'Outcome') ORDER BY entity_id)"),
            "task-9 tasks/my-list tasks/noted");
  // t1 and t2 each touch a removed entity, so t3 alone is left.
  EXPECT_EQ(scalar("SELECT group_concat(triple_id) FROM knowledge_graph"), "t3");
  // The flag pointing at a removed entity is taken out, and the unrelated key stays.
  EXPECT_EQ(scalar("SELECT metadata FROM entities WHERE entity_id = 'p'"), R"({"k":1})");
}

}  // namespace
