/*
 * Runs db::upsert_entity with the concept writer installed as the database's file hook and checks
 * which vault files appear or change. The fixture creates the database and the vault, makes them
 * the current paths and sets the hook, so a plain upsert is enough to reach the writer. A concept
 * file is expected only once the vault holds a Markdown file with front matter, and task and
 * outcome mirrors must keep their bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "db/graph/entities.hpp"
#include "db/schema.hpp"
#include "mirrors/concept_writer.hpp"
#include "platform/current_paths.hpp"
#include "support/db_fixture.hpp"

namespace {

namespace fs = std::filesystem;

class ConceptWriterTest : public test_support::DbTest {
 protected:
  ConceptWriterTest() {
    EXPECT_TRUE(db::init_database(db_path_).has_value());
    fs::create_directories(vault_);
    platform::set_current_paths(db_path_, vault_.string());
    db::concept_file_writer_hook.set(mirrors::okf_sync::write_concept_file);
  }
  // The hook outlives the fixture object, so it is cleared here; otherwise upserts in later tests
  // would still call the writer.
  ~ConceptWriterTest() override { db::concept_file_writer_hook.reset(); }
  fs::path vault_ = dir_ / "vault";
};

TEST_F(ConceptWriterTest, UpsertOfAConceptWritesItsFileOnlyInABundleVault) {
  util::Json metadata = {{"description", "Money coming in"}};
  ASSERT_TRUE(db::upsert_entity(db_path_, "concepts/revenue", "Metric", "Revenue", metadata).has_value());
  EXPECT_FALSE(fs::exists(vault_ / "concepts" / "revenue.md")) << "no front-matter file yet: not a bundle";

  test_support::write_all(vault_ / "intro.md", "---\ntitle: Intro\n---\nHello\n");
  // The same upsert as before; only intro.md is new, so it alone accounts for the file now being
  // written.
  ASSERT_TRUE(db::upsert_entity(db_path_, "concepts/revenue", "Metric", "Revenue", metadata).has_value());
  const std::string text = test_support::read_all(vault_ / "concepts" / "revenue.md");
  EXPECT_EQ(text.rfind("---\n", 0), 0u) << text;
  EXPECT_NE(text.find("Revenue"), std::string::npos) << text;

  // Ids that are not concept paths never touch the vault.
  ASSERT_TRUE(db::upsert_entity(db_path_, "person-ann", "Person", "Ann", std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(vault_ / "person-ann.md"));
}

TEST_F(ConceptWriterTest, TaskAndOutcomeMirrorFilesAreNeverRewrittenAsConcepts) {
  // Makes the vault a bundle first. Without it no concept file would be written anyway, and the
  // unchanged mirrors would prove nothing.
  test_support::write_all(vault_ / "intro.md", "---\ntitle: Intro\n---\nHello\n");
  fs::create_directories(vault_ / "tasks");
  fs::create_directories(vault_ / "outcomes");
  const std::string mirror = "---\ntype: Task\ntask_id: task-1\n---\n\n# Task: Plan\n";
  test_support::write_all(vault_ / "tasks" / "plan-task1.md", mirror);
  test_support::write_all(vault_ / "outcomes" / "email_20250101.md", mirror);
  // Each id plus .md is exactly the path of a mirror file written above.
  ASSERT_TRUE(db::upsert_entity(db_path_, "tasks/plan-task1", "Task", "Plan", util::Json{{"task_id", "task-1"}}));
  ASSERT_TRUE(db::upsert_entity(db_path_, "outcomes/email_20250101", "Outcome", "Sent", std::nullopt));
  EXPECT_EQ(test_support::read_all(vault_ / "tasks" / "plan-task1.md"), mirror);
  EXPECT_EQ(test_support::read_all(vault_ / "outcomes" / "email_20250101.md"), mirror);
}

}  // namespace
