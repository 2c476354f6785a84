// The task and outcome mirror files: layouts against golden files, names,
// renames, and removal that trusts only the front matter.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "mirrors/tasks.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::write_all;
using util::Json;
using mirrors::MirrorRemoval;

// The path starts at the source directory fixed at build time, so the tests may run from any
// working directory.
std::string golden(const std::string& name) {
  return read_all(fs::path(VELMORANT_SOURCE_DIR) / "tests" / "fixtures" / "tasks" / name);
}

// The values are chosen to be awkward: a title that YAML would read as a boolean, an empty
// description, a null date, an empty list and a number among the strings of expected_outcomes.
const Json kTask = {{"id", "task-3f2a9c4e-1b2d-4c5e-8f90-123456789abc"},
                    {"title", "true"},
                    {"description", ""},
                    {"status", "Active"},
                    {"due_date", nullptr},
                    {"priority", "high"},
                    {"category", "work"},
                    {"related_entities", Json::array()},
                    {"expected_outcomes", {"a", 3, "b"}}};

TEST(TaskFiles, LayoutsMatchTheGoldenFiles) {
  EXPECT_EQ(mirrors::task_markdown(kTask), golden("task_layout.md"));
  // Evidence holds one filled and one empty field, and related_entities mixes a number in with the
  // names, so the golden file also fixes how such entries are treated. The parent task's title is
  // passed separately because args carries only the task's id.
  const Json args = {{"task_id", "task-1"},
                     {"outcome_type", "Phone Screen"},
                     {"title", "Round 1"},
                     {"date", "2024-05-01"},
                     {"description", ""},
                     {"evidence", {{"notes", "went well"}, {"contact_info", ""}}},
                     {"related_entities", {"Ann", 3, "Bob"}}};
  EXPECT_EQ(mirrors::outcome_markdown("outcome-1", args, "Apply"), golden("outcome_layout.md"));
  // A bare task object falls back on every default.
  const std::string bare = mirrors::task_markdown(Json::object());
  EXPECT_NE(bare.find("task_id: unknown\ntitle: Untitled Task\nstatus: Active\ndue_date: Not set\npriority: medium\n"
                      "category: general\n"),
            std::string::npos);
  EXPECT_NE(bare.find("## Expected Outcomes\n- (None specified)\n"), std::string::npos);
}

TEST(TaskFiles, NamesComeFromTitleIdTypeAndDateAndStayInTheirFolder) {
  // In a slug each unsuitable character becomes its own underscore, so " & " gives three, while
  // accented letters stay. The stem takes the letters and digits after "task-", in lower case and
  // at most eight: "task-XYZ-12" gives xyz12. With too few left, as in "task-a-1", the first eight
  // hex digits of the SHA-256 of the whole id stand in. A blank title leaves "task" before the
  // stem. Outcome dates lose dashes and colons, and T becomes an underscore; the explicit length 3
  // keeps the zero byte in the string.
  struct Case {
    std::string got, expected;
  } cases[] = {
      {mirrors::task_file_name("Write the Q3 report", "task-3f2a9c4e-1b2d-4c5e-8f90-123456789abc"),
       "write_the_q3_report-3f2a9c4e.md"},
      {mirrors::slugify("Q3: plan & budget!"), "q3__plan___budget_"},
      {mirrors::slugify("Réunion équipe"), "réunion_équipe"},
      {mirrors::slugify("../.hidden/x"), "____hidden_x"},
      {mirrors::task_file_name("   ", "task-abcd1234"), "task-abcd1234.md"},
      {mirrors::task_file_name("!!!", "task-abcd1234"), "___-abcd1234.md"},
      {mirrors::task_file_stem("task-XYZ-12"), "xyz12"},
      {mirrors::task_file_stem("task-"), util::sha256_hex("task-").substr(0, 8)},
      {mirrors::task_file_stem("task-a-1"), util::sha256_hex("task-a-1").substr(0, 8)},
      {mirrors::outcome_file_name("Interview", "2025-01-15T10:30:00Z"), "interview_20250115_103000Z.md"},
      {mirrors::outcome_file_name("Email Sent", "2025-03-02"), "email_sent_20250302.md"},
      {mirrors::outcome_file_name("Follow up/2", "d"), "follow_up_2_d.md"},
      {mirrors::outcome_file_name("../..\\x", std::string("a\0b", 3)), "_._.._x_a_b.md"},
      {mirrors::outcome_file_name(".", "d"), "__d.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // The same rule is tried on disk: slashes and dots in the type and date must not lead the
  // written file out of the outcomes folder.
  test_support::TempDir vault;
  auto written = mirrors::write_outcome_file(vault.path().string(), "outcome-1",
                                                {{"outcome_type", "../../escape"}, {"date", "/etc/passwd"}}, "T");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(fs::path(*written).parent_path(), vault.path() / "outcomes");
}

TEST(TaskFiles, RemovalTrustsOnlyTheFrontMatterLine) {
  test_support::TempDir dir;
  // The first task_id line decides, so task-2 ahead of task-1 keeps the file. The key must start
  // its line and match in full, and the search ends at the closing dashes. Quotes around the id
  // and CRLF line ends are accepted, and a block that is never closed still counts.
  struct Case {
    std::string content;
    MirrorRemoval expected;
  } cases[] = {
      {"---\ntask_id: task-1\n---\n", MirrorRemoval::Removed},
      {"---\r\ntitle: x\r\ntask_id: 'task-1'\r\n---\r\n", MirrorRemoval::Removed},
      {"---\ntask_id: \"task-1\"\n", MirrorRemoval::Removed},
      {"---\ntask_id: task-2\ntask_id: task-1\n---\n", MirrorRemoval::Kept},
      {"---\ntask_ids: task-1\n---\n", MirrorRemoval::Kept},
      {"---\n task_id: task-1\n---\n", MirrorRemoval::Kept},
      {"---\n---\ntask_id: task-1\n", MirrorRemoval::Kept},
      {"---", MirrorRemoval::Kept},
      {"# task_id: task-1\n", MirrorRemoval::Kept},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "f.md";
    // Each round writes the same path again, so a file kept by the round before cannot affect the
    // next one.
    write_all(file, c.content);
    EXPECT_EQ(mirrors::remove_mirror_file_if_owned(file, "task_id", {"task-1"}), c.expected) << c.content;
    // The return value is checked against the disk as well: the file may remain only when the
    // answer is Kept.
    EXPECT_EQ(fs::exists(file), c.expected == MirrorRemoval::Kept) << c.content;
  }
  // An absent file has its own answer, so callers can tell it from one that belongs to something
  // else.
  EXPECT_EQ(mirrors::remove_mirror_file_if_owned(dir / "none.md", "task_id", {"task-1"}), MirrorRemoval::Missing);
}

TEST(TaskFiles, WritesOnlyChangesAndFollowTheTitle) {
  test_support::TempDir vault;
  const fs::path tasks = vault / "tasks";
  // The name takes its stem from the id, so it stays the same through a change of title: 3f2a9c4e
  // is the part that ties old and new names together.
  Json task = {{"id", "task-3f2a9c4e-0000"}, {"title", "Plan"}};
  auto first = mirrors::write_task_file(vault.path().string(), task);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (tasks / "plan-3f2a9c4e.md").string());
  const auto stamp = fs::last_write_time(*first);
  // Without the pause a rewrite could land on the same timestamp and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(mirrors::write_task_file(vault.path().string(), task));
  EXPECT_EQ(fs::last_write_time(*first), stamp);

  // This name ends in the same stem, but the front matter names another task, so the file must
  // stay.
  write_all(tasks / "other-3f2a9c4e.md", "---\ntask_id: task-someone-else\n---\n");
  // Here the front matter does name this task, yet the conflict copy must survive the rename too:
  // a matching id alone is not enough to remove a file.
  write_all(tasks / "report.conflict-x-3f2a9c4e.md", "---\ntask_id: task-3f2a9c4e-0000\n---\n");
  write_all(tasks / "plan_b.md", "---\ntask_id: task-3f2a9c4e-0000\n---\n");  // the older name form
  task["title"] = "Plan B";
  ASSERT_TRUE(mirrors::write_task_file(vault.path().string(), task));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(tasks)) names.insert(e.path().filename().string());
  // Comparing the whole folder shows both what was added and what went: plan-3f2a9c4e.md and
  // plan_b.md are gone, and no temporary file is left.
  EXPECT_EQ(names, (std::set<std::string>{"plan_b-3f2a9c4e.md", "other-3f2a9c4e.md", "report.conflict-x-3f2a9c4e.md"}));
}

TEST(TaskFiles, DeletionRemovesTheFilesOfTheTaskItsInstancesAndOutcomes) {
  test_support::TempDir vault;
  const std::string root = vault.path().string();
  ASSERT_TRUE(mirrors::write_task_file(root, {{"id", "task-aaaa1111"}, {"title", "Weekly"}}));
  // Both tasks share a title, so only the stems keep their files apart: weekly-aaaa1111.md and
  // weekly-bbbb2222.md.
  ASSERT_TRUE(mirrors::write_task_file(root, {{"id", "task-bbbb2222"}, {"title", "Weekly"}}));
  // The file name, email_20250101.md, holds no outcome id, which is why the deletion below lists
  // the type and date along with the id.
  ASSERT_TRUE(mirrors::write_outcome_file(root, "outcome-1", {{"outcome_type", "Email"}, {"date", "2025-01-01"}}, "W"));
  write_all(vault / "tasks" / "weekly-aaaa1111x.md", "x");  // another stem
  // The stem matches the deleted task but the front matter does not, so this file must be neither
  // removed nor counted.
  write_all(vault / "tasks" / "stray-aaaa1111.md", "---\ntask_id: task-other\n---\n");
  // The deletion object describes everything that goes with the task: its outcomes and the later
  // instances, each with the fields its file name is built from.
  const Json deletion = {{"task_id", "task-aaaa1111"},
                         {"task_title", "Weekly"},
                         {"outcomes", {{{"id", "outcome-1"}, {"outcome_type", "Email"}, {"date", "2025-01-01"}}}},
                         {"future_instances", {{{"id", "task-bbbb2222"}, {"title", "Weekly"}}}}};
  // The database path is empty, so no mirror entity is looked up.
  EXPECT_EQ(mirrors::remove_task_files("", root, "task-aaaa1111", deletion), 3u);
  // The count of 3 above is made up of the task's own file, the one of its future instance and the
  // one of its outcome.
  EXPECT_FALSE(fs::exists(vault / "tasks" / "weekly-aaaa1111.md"));
  EXPECT_FALSE(fs::exists(vault / "tasks" / "weekly-bbbb2222.md"));
  EXPECT_FALSE(fs::exists(vault / "outcomes" / "email_20250101.md"));
  EXPECT_TRUE(fs::exists(vault / "tasks" / "stray-aaaa1111.md"));
  EXPECT_TRUE(fs::exists(vault / "tasks" / "weekly-aaaa1111x.md"));
  // Running the same deletion again is harmless: files already gone are not counted, and the two
  // that do not belong to the task are still left alone.
  EXPECT_EQ(mirrors::remove_task_files("", root, "task-aaaa1111", deletion), 0u);
}

}  // namespace
