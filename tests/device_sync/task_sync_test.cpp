// The task merge on a real encrypted database: which version wins, what is
// kept as a conflict file (never overwritten), untitled and recurring tasks,
// tombstones in both directions; and the store side it relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "db/schema.hpp"
#include "db/tasks/tasks.hpp"
#include "device_sync/records_sync.hpp"
#include "device_sync/task_sync.hpp"
#include "mirrors/tasks.hpp"
#include "support/db_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace device_sync;
using util::Json;

const std::string kPeer = std::string(10, 'p') + std::string(54, '1');
const std::string kOwn = std::string(10, 'o') + std::string(54, '2');

Json task(const std::string& id, const std::string& title, const std::string& updated_at) {
  return {{"id", id}, {"title", title}, {"status", "Active"}, {"created_at", "2025-01-01 00:00:00"},
          {"updated_at", updated_at}};
}

class TaskMergeTest : public test_support::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::init_schema(db_path_));
    fs::create_directories(root_);
  }

  TaskSyncStats merge(const std::vector<Json>& tasks, const std::vector<Json>& tombstones = {}) {
    TaskSyncStats stats;
    auto merged = task_sync::merge_remote_tasks(db_path_, root_, kPeer, kOwn, tasks, tombstones, stats);
    EXPECT_TRUE(merged) << (merged ? "" : merged.error());
    return stats;
  }
  std::string title_here(const std::string& id) {
    auto t = db::tasks::get_task(db_path_, id);
    return t ? (*t)["title"].get<std::string>() : "<gone>";
  }

  std::string root_ = (dir_ / "vault").string();
};

TEST_F(TaskMergeTest, TheLaterVersionWinsAndTheLoserIsKeptWithoutOverwritingEarlierCopies) {
  ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, task("t1", "Mine", "2025-03-02 10:00:00")));

  // An equal updated_at with the same content changes nothing.
  auto same = merge({task("t1", "Mine", "2025-03-02 10:00:00")});
  EXPECT_TRUE(same.conflicts.empty());
  EXPECT_TRUE(same.conflict_backups.empty());
  EXPECT_EQ(title_here("t1"), "Mine");

  // The peer's older copy: kept as a file tagged with the peer's id; twice
  // for the same task gets the seconds, a third time a counter.
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    Json theirs = task("t1", "Theirs", "2025-03-01 10:00:00");
    theirs["description"] = "version " + std::to_string(i);
    auto older = merge({theirs});
    EXPECT_EQ(older.conflicts, std::vector<std::string>{"t1"});
    ASSERT_EQ(older.conflict_backups.size(), 1u);
    files.push_back(older.conflict_backups[0]);
  }
  EXPECT_EQ(title_here("t1"), "Mine");
  const std::string base = root_ + "/tasks/" + mirrors::task_file_name("Theirs", "t1");
  const std::string stem = base.substr(0, base.size() - 3) + ".conflict-pppppppppp";
  EXPECT_EQ(files[0], stem + ".md");
  EXPECT_TRUE(files[1].starts_with(stem + ".") && files[1].ends_with(".md") && files[1] != files[0]) << files[1];
  EXPECT_TRUE(files[2].starts_with(files[1].substr(0, files[1].size() - 3) + ".1")) << files[2];
  for (int i = 0; i < 3; ++i) {
    std::ifstream in(files[i]);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("version " + std::to_string(i)), std::string::npos) << files[i];
  }

  // The peer's newer copy replaces the local one, which is kept tagged with
  // this device's id.
  auto newer = merge({task("t1", "Theirs newer", "2025-03-03 10:00:00")});
  EXPECT_EQ(newer.tasks_updated, std::vector<std::string>{"Theirs newer"});
  ASSERT_EQ(newer.conflict_backups.size(), 1u);
  EXPECT_NE(newer.conflict_backups[0].find(".conflict-oooooooooo"), std::string::npos);
  EXPECT_EQ(title_here("t1"), "Theirs newer");
  // Its mirror file was refreshed too.
  EXPECT_TRUE(fs::exists(root_ + "/tasks/" + mirrors::task_file_name("Theirs newer", "t1")));
}

// A version that keeps losing (the peer has not pulled the winner yet) is
// kept once: pulls that bring it again write no copy that repeats one
// already beside the task's file, whichever side's version it is.
TEST_F(TaskMergeTest, AVersionThatKeepsLosingIsKeptOnce) {
  const auto copies = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ + "/tasks"))
      if (entry.path().filename().string().find(".conflict-") != std::string::npos)
        names.push_back(entry.path().filename().string());
    return names;
  };
  const struct Case {
    const char* what;
    Json mine, theirs;
    std::size_t later_conflicts;  // what each later merge reports: the local version still gave way
  } cases[] = {
      {"this device's version wins each time", task("t1", "Plan trip 2", "2025-03-04 10:00:00"),
       task("t1", "Plan trip", "2025-03-02 10:00:00"), 0},
      {"the peer's version wins over a copy of ours already kept", task("t1", "Plan trip", "2025-03-02 10:00:00"),
       task("t1", "Plan trip 2", "2025-03-04 10:00:00"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(db::tasks::delete_task_and_entity(db_path_, "t1"));
    for (int pull = 0; pull < 5; ++pull) {
      SCOPED_TRACE(pull);
      // Each pull finds this device's own version (where the peer's won, as
      // if another device had brought it back meanwhile).
      ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, c.mine));
      const auto stats = merge({c.theirs});
      EXPECT_EQ(stats.conflicts.size(), pull == 0 ? 1u : c.later_conflicts);
      EXPECT_EQ(stats.conflict_backups.size(), pull == 0 ? 1u : 0u);
    }
    EXPECT_EQ(copies().size(), 1u) << ::testing::PrintToString(copies());
  }
}

// Two versions whose task files would read alike are never a conflict,
// whichever time is later: no conflict file repeats the task's own file. The
// later version stands on both sides.
TEST_F(TaskMergeTest, VersionsThatReadAlikeAreNeverAConflict) {
  const auto with = [](Json t, const char* key, Json value) {
    t[key] = std::move(value);
    return t;
  };
  const std::string early = "2025-03-02 10:00:00", late = "2025-03-04 10:00:00";
  const struct Case {
    const char* what;
    Json mine, theirs;
    const char* claimed_by_after;  // whose version this device ends with
    std::vector<std::string> updated;
  } cases[] = {
      {"the same content, the peer's time later", task("t1", "Plan", early), task("t1", "Plan", late), nullptr, {}},
      {"the same content, this device's time later", task("t1", "Plan", late), task("t1", "Plan", early), nullptr,
       {}},
      {"a field the file does not show, the peer's later", task("t1", "Plan", early),
       with(task("t1", "Plan", late), "claimed_by", "agent-b"), "agent-b", {"Plan"}},
      {"a field the file does not show, this device's later", with(task("t1", "Plan", late), "claimed_by", "agent-a"),
       task("t1", "Plan", early), "agent-a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The peer sends its version as its database holds it.
    ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, c.theirs));
    const Json theirs = db::tasks::get_task(db_path_, "t1").value();
    ASSERT_TRUE(db::tasks::delete_task_and_entity(db_path_, "t1"));
    fs::remove_all(fs::path(root_) / "tasks");
    ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, c.mine));
    const auto stats = merge({theirs});
    EXPECT_TRUE(stats.conflicts.empty());
    EXPECT_TRUE(stats.conflict_backups.empty());
    EXPECT_EQ(stats.tasks_updated, c.updated);
    auto here = db::tasks::get_task(db_path_, "t1");
    ASSERT_TRUE(here);
    EXPECT_EQ((*here)["updated_at"], late);
    if (c.claimed_by_after)
      EXPECT_EQ((*here)["claimed_by"], c.claimed_by_after);
    else
      EXPECT_TRUE((*here)["claimed_by"].is_null());
    if (fs::exists(fs::path(root_) / "tasks")) {
      for (const auto& entry : fs::directory_iterator(fs::path(root_) / "tasks"))
        EXPECT_EQ(entry.path().filename().string().find(".conflict"), std::string::npos) << entry.path();
    }
    // Merged again, nothing more happens.
    const auto again = merge({theirs});
    EXPECT_TRUE(again.conflicts.empty() && again.tasks_updated.empty());
  }
}

// Two devices that changed one task within the same second: each merges the
// other's version, and both end with the same one, the loser kept as a file.
TEST_F(TaskMergeTest, VersionsOfTheSameSecondSettleAlikeOnBothDevices) {
  const std::string second = "2025-03-02 10:00:00";
  Json active = task("t1", "Report", second);
  Json completed = active;
  completed["status"] = "Completed";
  completed["version"] = 2;

  // This database plays each device in turn: its own version, then the peer's.
  std::vector<std::string> outcome;
  for (const auto& [mine, theirs] : {std::pair{active, completed}, std::pair{completed, active}}) {
    ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, mine));
    auto stats = merge({theirs});
    EXPECT_EQ(stats.conflicts, std::vector<std::string>{"t1"});
    EXPECT_EQ(stats.conflict_backups.size(), 1u);
    auto here = db::tasks::get_task(db_path_, "t1");
    ASSERT_TRUE(here);
    outcome.push_back((*here)["status"].get<std::string>());
    // Merged again, the settled version stays.
    (void)merge({theirs});
    EXPECT_EQ(db::tasks::get_task(db_path_, "t1").value()["status"], outcome.back());
  }
  EXPECT_EQ(outcome[0], outcome[1]);
}

TEST_F(TaskMergeTest, UntitledRecurringAndDeletedTasks) {
  // Untitled: refused only when new here.
  ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, task("known", "Known", "2025-03-01 10:00:00")));
  auto untitled = merge({task("new", "  (UNTITLED) ", "2025-03-05 00:00:00"),
                         task("known", "(untitled)", "2025-03-05 00:00:00"),
                         {{"id", "no-title"}, {"updated_at", "2025-03-05 00:00:00"}}});
  EXPECT_EQ(untitled.skipped_untitled, 1u);
  EXPECT_EQ(untitled.tasks_inserted, std::vector<std::string>{"Untitled Task"});
  EXPECT_EQ(untitled.tasks_updated, std::vector<std::string>{"(untitled)"});
  EXPECT_EQ(title_here("new"), "<gone>");

  // The same occurrence of a recurring task under another id folds into the
  // local one, and replaces it only when newer.
  ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, task("parent", "Standup", "2025-03-01 09:00:00")));
  Json local_occurrence = task("occ-here", "Standup", "2025-03-10 09:00:00");
  local_occurrence["recurrence_parent_id"] = "parent";
  local_occurrence["start_at"] = "2025-03-14T09:00:00Z";
  ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, local_occurrence));
  Json remote_occurrence = local_occurrence;
  remote_occurrence["id"] = "occ-there";
  remote_occurrence["title"] = "Standup (moved)";
  remote_occurrence["updated_at"] = "2025-03-09 09:00:00";
  auto older = merge({remote_occurrence});
  EXPECT_EQ(older.folded_duplicate_occurrences, 1u);
  EXPECT_EQ(title_here("occ-here"), "Standup");
  remote_occurrence["updated_at"] = "2025-03-11 09:00:00";
  auto newer = merge({remote_occurrence});
  EXPECT_EQ(newer.folded_duplicate_occurrences, 1u);
  EXPECT_EQ(title_here("occ-here"), "Standup (moved)");
  EXPECT_EQ(title_here("occ-there"), "<gone>");

  // Tombstones: one newer than the local edit deletes, an older one leaves
  // the task and stores nothing, an unknown id is stored, an existing local
  // tombstone is never moved.
  ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, task("edited", "Edited later", "2025-03-20 00:00:00")));
  auto deleted = merge({}, {{{"task_id", "known"}, {"title", "Known"}, {"deleted_at", "2025-03-06 00:00:00"}},
                            {{"task_id", "edited"}, {"title", "Edited"}, {"deleted_at", "2025-03-19 00:00:00"}},
                            {{"task_id", "elsewhere"}, {"deleted_at", "2025-03-19 00:00:00"}}});
  EXPECT_EQ(deleted.tasks_deleted, std::vector<std::string>{"Known"});
  EXPECT_EQ(title_here("known"), "<gone>");
  EXPECT_EQ(title_here("edited"), "Edited later");
  auto again = merge({}, {{{"task_id", "known"}, {"title", "Renamed"}, {"deleted_at", "2025-04-01 00:00:00"}}});
  EXPECT_TRUE(again.tasks_deleted.empty());
  auto tombs = db::tasks::list_task_tombstones(db_path_);
  ASSERT_TRUE(tombs);
  std::map<std::string, std::string> by_id;
  for (const auto& t : *tombs) by_id[t["task_id"]] = t["title"].get<std::string>() + "@" + t["deleted_at"].get<std::string>();
  EXPECT_EQ(by_id, (std::map<std::string, std::string>{{"known", "Known@2025-03-06 00:00:00"},
                                                       {"elsewhere", "Untitled Task@2025-03-19 00:00:00"}}));

  // A deleted task comes back only when edited after its deletion.
  auto stale = merge({task("known", "Known", "2025-03-05 00:00:00")});
  EXPECT_TRUE(stale.tasks_inserted.empty());
  auto revived = merge({task("known", "Known again", "2025-03-07 00:00:00")});
  EXPECT_EQ(revived.tasks_inserted, std::vector<std::string>{"Known again"});
  EXPECT_EQ(db::tasks::list_task_tombstones(db_path_)->size(), 1u);
}

TEST_F(TaskMergeTest, OutcomesArriveOnlyForTasksHeldHere) {
  // The peer still holds a task deleted here, with its outcome; another
  // outcome names a task this device never took.
  ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, task("kept", "Kept", "2025-03-01 10:00:00")));
  ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, task("gone", "Gone", "2025-03-01 10:00:00")));
  ASSERT_TRUE(db::tasks::delete_task(db_path_, "gone", false));
  const auto outcome = [](const char* id, Json task_id) {
    Json o = Json::object();
    o["id"] = id;
    o["task_id"] = std::move(task_id);
    o["outcome_type"] = "decision";
    o["title"] = id;
    o["date"] = "2025-03-02";
    o["created_at"] = "2025-03-02 10:00:00";
    return o;
  };
  const std::vector<Json> remote = {outcome("o-kept", "kept"), outcome("o-gone", "gone"),
                                    outcome("o-never", "never-here"), outcome("o-loose", nullptr)};
  for (int pass = 0; pass < 2; ++pass) {
    TaskSyncStats stats;
    auto inserted = task_sync::insert_remote_outcomes(db_path_, remote, stats);
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(stats.outcomes_inserted, pass == 0 ? 2u : 0u) << "pass " << pass;
  }
  const auto stored = db::tasks::list_all_outcomes(db_path_);
  ASSERT_TRUE(stored);
  std::vector<std::string> ids;
  for (const auto& o : *stored) ids.push_back(o["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"o-kept", "o-loose"}));
}

TEST_F(TaskMergeTest, AppliedTaskTakesDefaultsAndKeepsItsLocalCreationTime) {
  ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, {{"id", "d"}, {"all_day", 1}, {"version", 3.0},
                                                      {"related_entities", {"a", "b"}}, {"claimed_by", "agent"}}));
  auto stored = db::tasks::get_task(db_path_, "d");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["title"], "Untitled Task");
  EXPECT_EQ((*stored)["status"], "Active");
  EXPECT_EQ((*stored)["origin"], "local");
  EXPECT_EQ((*stored)["version"], 0);
  EXPECT_EQ((*stored)["all_day"], false);
  EXPECT_EQ((*stored)["related_entities"], Json({"a", "b"}));
  EXPECT_EQ((*stored)["created_at"], (*stored)["updated_at"]);
  const Json created = (*stored)["created_at"];
  ASSERT_TRUE(db::tasks::apply_synced_task(db_path_, {{"id", "d"}, {"all_day", true}, {"version", -2},
                                                      {"created_at", "1999-01-01 00:00:00"}}));
  stored = db::tasks::get_task(db_path_, "d");
  EXPECT_EQ((*stored)["created_at"], created);
  EXPECT_EQ((*stored)["version"], -2);
  EXPECT_EQ((*stored)["all_day"], true);
  EXPECT_TRUE((*stored)["claimed_by"].is_null());
  auto no_id = db::tasks::apply_synced_task(db_path_, {{"id", 7}});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().detail, "synced task missing id");
}

TEST(TaskSyncLimits, OccurrenceKeysAndPayloadCaps) {
  const auto key = [](Json t) { return task_sync::recurrence_occurrence_key(t); };
  using Key = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(key({{"recurrence_parent_id", "p"}, {"start_at", "2025-03-14T09:00:00Z"}}), Key({"p", "2025-03-14"}));
  EXPECT_EQ(key({{"recurrence_parent_id", "p"}, {"start_at", ""}, {"due_date", "2025-03-15"}}), Key({"p", "2025-03-15"}));
  EXPECT_EQ(key({{"recurrence_parent_id", "p"}, {"start_at", "2025-3-1"}, {"due_date", "2025-03-15"}}), Key());
  EXPECT_EQ(key({{"recurrence_parent_id", ""}, {"start_at", "2025-03-14"}}), Key());
  EXPECT_EQ(key({{"recurrence_parent_id", "p"}, {"start_at", "2025-03-1\xC3\xA9"}}), Key());  // byte 10 splits a character

  EXPECT_TRUE(task_sync::check_payload_size(16'777'216));
  EXPECT_EQ(task_sync::check_payload_size(16'777'217).error(),
            "task-sync payload exceeds the 16777216-byte cap (announced 16777217 bytes)");
  EXPECT_TRUE(records_sync::check_payload_size(16'777'216));
  EXPECT_EQ(records_sync::check_payload_size(16'777'217).error(),
            "records-sync payload exceeds the 16777216-byte cap (announced 16777217 bytes)");

  records_sync::PostingsWireSection section;
  section.postings.assign(50'000, Json::object());
  section.documents.assign(50'000, Json::object());
  section.tombstones.assign(60'000, Json::object());
  EXPECT_TRUE(records_sync::validate_postings_section(section));
  section.postings.push_back(Json::object());
  EXPECT_EQ(records_sync::validate_postings_section(section).error(), "postings section exceeds maximum items limit");
  section.postings.pop_back();
  section.documents.push_back(Json::object());
  EXPECT_EQ(records_sync::validate_postings_section(section).error(), "postings section exceeds maximum items limit");
  section.documents.pop_back();
  // 120,000 bytes of UTF-8 pass (60,000 two-byte characters); one more byte does not.
  std::string text;
  for (int i = 0; i < 60'000; ++i) text += "\xC3\xA9";
  section.postings[0] = {{"posting_text", text}};
  section.postings[1] = {{"posting_text", 5}};
  EXPECT_TRUE(records_sync::validate_postings_section(section));
  section.postings[2] = {{"posting_text", text + "x"}};
  EXPECT_EQ(records_sync::validate_postings_section(section).error(),
            "a job posting's text exceeds the maximum size limit");
}

}  // namespace
