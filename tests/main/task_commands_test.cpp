// The Tasks page commands over a real database: the TaskFieldsInput record,
// the list window, status changes as the user, deletion with mirror files and
// the one maintenance thread per database.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/agents/agent_events.hpp"
#include "db/tasks/recurrence.hpp"
#include "support/command_fixture.hpp"

namespace {

using test_support::Json;
namespace fs = std::filesystem;

// The vault root is needed because creating a task writes a mirror file under its tasks folder,
// which mirror_files() counts.
class TaskCommandsTest : public test_support::CommandsTest {
 protected:
  void SetUp() override { init_db_with_vault_root(); }
  std::size_t mirror_files() {
    std::size_t n = 0;
    std::error_code ec;
    // Opening the folder reports through ec, so a tasks folder that does not exist yet counts as 0
    // files instead of throwing.
    for (auto it = fs::directory_iterator(fs::path(vault_) / "tasks", ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }
};

TEST_F(TaskCommandsTest, TaskFieldsInputIsReadInBothFormsAndRefusedWithTheReadersText) {
  // Input keys are camelCase (dueDate, allDay), while the returned task uses snake_case (due_date,
  // all_day).
  Json only_title = ok("create_task", {{"input", {{"title", "Plan"}, {"status", "Completed"}, {"dueDate", ""}}}});
  EXPECT_EQ(only_title["status"], "Active");  // unknown keys are ignored
  EXPECT_EQ(only_title["due_date"], "");      // an empty text is a value
  EXPECT_EQ(only_title["description"], nullptr);
  EXPECT_EQ(only_title["all_day"], false);
  // The array form goes by position and needs all ten elements, nulls included: title is first,
  // priority fourth, all-day eighth and location ninth.
  Json from_array = ok("create_task", {{"input", {"Array", "d", nullptr, "low", nullptr, nullptr, nullptr, true,
                                                  "Oslo", nullptr}}});
  EXPECT_EQ(from_array["priority"], "low");
  EXPECT_EQ(from_array["all_day"], true);
  EXPECT_EQ(from_array["location"], "Oslo");

  const std::string prefix = "invalid args `input` for command `create_task`: ";
  // allDay may be left out but not be null, unlike the optional texts, which take null in the
  // array above. Eleven nulls are refused for their number and not for the null title, so the
  // length error wins over the element's type error.
  struct Case {
    Json args;
    std::string detail;
  } cases[] = {
      {Json::object(), "command create_task missing required key input"},
      {{{"input", "Plan"}}, "invalid type: string \"Plan\", expected struct TaskFieldsInput"},
      {{{"input", {{"description", "x"}}}}, "missing field `title`"},
      {{{"input", {{"title", 5}}}}, "invalid type: integer `5`, expected a string"},
      {{{"input", {{"title", nullptr}}}}, "invalid type: null, expected a string"},
      {{{"input", {{"title", "x"}, {"allDay", nullptr}}}}, "invalid type: null, expected a boolean"},
      {{{"input", {{"title", "x"}, {"allDay", "yes"}}}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"input", {{"title", "x"}, {"location", {{"a", 1}}}}}}, "invalid type: map, expected a string"},
      {{{"input", {"x"}}}, "invalid length 1, expected struct TaskFieldsInput with 10 elements"},
      {{{"input", Json(std::vector<Json>(11, nullptr))}}, "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("create_task", c.args), prefix + c.detail) << c.args.dump();
  }
  // These are proper strings, so they pass the argument reader and fail later, with the query
  // prefix instead of the argument one. Spaces alone count as blank, and "(untitled)" is matched
  // whatever its case.
  for (const std::string title : {"   ", "", "(UNTITLED)"}) {
    EXPECT_EQ(error("create_task", {{"input", {{"title", title}}}}),
              "Query execution failed: A task needs a real title (not blank, and not \"(untitled)\")");
  }
  // Only the two tasks created at the top have mirrors; the refused inputs left no file.
  EXPECT_EQ(mirror_files(), 2u);
}

TEST_F(TaskCommandsTest, UpdateAndStatusRewriteTheMirrorAndTheUserActsAsHuman) {
  const Json created = ok("create_task", {{"input", {{"title", "Plan"}, {"description", "d"}, {"allDay", true}}}});
  const std::string id = created["id"];
  // An update replaces the whole record. description and allDay are left out here, so they fall
  // back to null and false instead of keeping "d" and true.
  Json updated = ok("update_task", {{"taskId", id}, {"input", {{"title", "Plan B"}}}});
  EXPECT_EQ(updated["description"], nullptr);
  EXPECT_EQ(updated["all_day"], false);
  // The file name joins the lower-case title, with an underscore for the space, to eight
  // characters of the id taken after its first five.
  EXPECT_TRUE(fs::exists(fs::path(vault_) / "tasks" / ("plan_b-" + id.substr(5, 8) + ".md")));
  // Still one file, so the mirror under the old title was removed and not left beside the new one.
  EXPECT_EQ(mirror_files(), 1u);
  EXPECT_EQ(error("update_task", {{"taskId", "task-none"}, {"input", {{"title", "x"}}}}),
            "Query execution failed: Task task-none not found");

  Json done = ok("update_task_status", {{"taskId", id}, {"status", "Completed"}});
  EXPECT_EQ(done["status"], "Completed");  // the bare task
  // The create and the edit came first, yet the version is 1 after this status change and 2 after
  // the next, so it follows status changes and not edits.
  EXPECT_EQ(done["version"], 1);
  EXPECT_NE(test_support::read_all(fs::path(vault_) / "tasks" / ("plan_b-" + id.substr(5, 8) + ".md"))
                .find("**Status:** Completed  \n"),
            std::string::npos);
  EXPECT_EQ(ok("update_task_status", {{"taskId", id}, {"status", "Active"}})["version"], 2);
  // Status names are case-sensitive, and the refusal lists the accepted ones.
  EXPECT_EQ(error("update_task_status", {{"taskId", id}, {"status", "completed"}}),
            "Query execution failed: Invalid status 'completed'. Must be one of: Active, Completed, Blocked, Deferred, "
            "Cancelled");
  auto polled = db::poll_agent_events(db_path_, "reader", 10);
  ASSERT_TRUE(polled);
  // Two events are waiting, as many as there were accepted status changes; the refused one adds
  // none.
  ASSERT_EQ((*polled)["returned"], 2);
  EXPECT_EQ((*polled)["events"][0]["agent_id"], "human");

  Json context = ok("get_task_context", {{"taskId", id}});
  EXPECT_EQ(context["task"]["title"], "Plan B");
  EXPECT_EQ(context["next_actions"], Json::array({"Begin working on task"}));
}

TEST_F(TaskCommandsTest, TheListWindowIsOneToAHundred) {
  for (int i = 0; i < 3; ++i) ok("create_task", {{"input", {{"title", "Task " + std::to_string(i)}}}});
  // The limit is clamped to 1 through 100 and the page reports the clamped value: 0 becomes 1 and
  // 500 becomes 100. Of three tasks, offset 2 leaves one row. A null status or limit counts as
  // left out.
  struct Case {
    Json args;
    int limit;
    std::size_t rows;
  } cases[] = {
      {Json::object(), 100, 3},
      {{{"limit", 0}}, 1, 1},
      {{{"limit", 500}, {"offset", 2}}, 100, 1},
      {{{"status", "Blocked"}}, 100, 0},
      {{{"status", nullptr}, {"limit", nullptr}}, 100, 3},
  };
  for (const auto& c : cases) {
    Json page = ok("get_tasks", c.args);
    EXPECT_EQ(page["limit"], c.limit) << c.args.dump();
    EXPECT_EQ(page["tasks"].size(), c.rows) << c.args.dump();
  }
  EXPECT_EQ(ok("get_tasks")["total"], 3);
  // A negative limit is not clamped to 1 like 0 is: it does not fit the unsigned type, so the
  // argument reader refuses it.
  EXPECT_EQ(error("get_tasks", {{"limit", -1}}),
            "invalid args `limit` for command `get_tasks`: invalid value: integer `-1`, expected u64");
}

TEST_F(TaskCommandsTest, DeleteRemovesTheTaskWithItsMirrorAndAnswersNull) {
  const std::string id = ok("create_task", {{"input", {{"title", "Gone soon"}}}})["id"];
  ASSERT_EQ(mirror_files(), 1u);
  EXPECT_EQ(ok("delete_task", {{"taskId", id}}), nullptr);
  EXPECT_EQ(mirror_files(), 0u);
  // The deletion leaves a tombstone row, but the second delete below still reports the task as not
  // found.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_tombstones WHERE task_id = '" + id + "'"), "1");
  EXPECT_EQ(error("delete_task", {{"taskId", id}}), "Query execution failed: Task " + id + " not found");
}

TEST_F(TaskCommandsTest, MaintenanceStartsOncePerDatabasePath) {
  // A template created before the thread starts is expanded by its first pass.
  exec("INSERT INTO tasks (id, title, status, due_date, recurrence_rule) VALUES "
       "('task-tpl', 'Daily', 'Active', date('now'), 'FREQ=DAILY')");
  EXPECT_EQ(ok("start_recurrence_maintenance"), "Recurrence maintenance started");
  EXPECT_EQ(ok("start_recurrence_maintenance"), "Recurrence maintenance already running");
  std::string made;
  // The rows are made on another thread, so the test polls for them: at most 200 rounds of 20 ms,
  // about 4 seconds plus the queries, and fewer once 90 are there.
  for (int i = 0; i < 200 && made != "90"; ++i) {
    made = scalar("SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id = 'task-tpl'");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(made, "90");
  // Stops the thread before the fixture goes away. The check above is an EXPECT, so this line is
  // reached even when the count is wrong.
  db::tasks::stop_recurrence_maintenance();
}

}  // namespace
