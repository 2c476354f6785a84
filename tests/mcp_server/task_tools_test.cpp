// The task tools through the real connector: the task list, its mirror files,
// outcomes, and claims under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "connector_fixture.hpp"
#include "db/agents/agent_events.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

// Two agents with the same grant let the tests tell the owner of a claim from another caller. Each
// test checks the reply against what lies behind it: the mirror files in the vault, the change
// announcements, the agent log and the task rows.
class TaskTools : public mcp_test::ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    grant("planner", true);
    grant("helper", true);
  }
  // The whole reply is returned, because a refusal can arrive as a protocol error or as a tool
  // result marked as an error, and the tests tell the two apart.
  Json call(const std::string& agent, const std::string& tool, const Json& arguments) {
    const Json body = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    return rpc_json(body.dump(), {{"User-Agent", agent}});
  }
  // The structured result of a call that must succeed.
  Json ok(const std::string& agent, const std::string& tool, const Json& arguments) {
    Json reply = call(agent, tool, arguments);
    EXPECT_FALSE(reply["result"].value("isError", false)) << tool << ": " << reply.dump();
    return reply["result"]["structuredContent"];
  }
  static std::string error_text(const Json& reply) {
    // Protocol errors carry their message directly, while a failing tool puts it in the first
    // content item.
    if (reply.contains("error")) return reply["error"]["message"];
    return reply["result"]["content"][0]["text"];
  }
  std::set<std::string> files_in(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    // With the error code overload a folder that does not exist gives an empty set instead of an
    // exception, so a test can ask before any mirror file was written.
    for (const auto& e : fs::directory_iterator(dir_ / folder, ec)) names.insert(e.path().filename().string());
    return names;
  }
  std::size_t changes_for(const std::string& tool) {
    std::size_t n = 0;
    // The comparison adds 1 or 0. An event without a tool field reads as an empty name and is not
    // counted.
    for (const auto& e : events("vault-data-changed")) n += e.payload.value("tool", "") == tool;
    return n;
  }
};

TEST_F(TaskTools, TheCatalogueOffersEveryTaskTool) {
  const Json list = rpc_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  std::set<std::string> names;
  for (const auto& tool : list["result"]["tools"]) names.insert(tool["name"]);
  for (const char* name : {"create_task", "update_task", "delete_task", "link_outcome_to_task", "get_task_context",
                           "list_tasks", "search_tasks", "update_task_status", "claim_task", "release_task"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

TEST_F(TaskTools, MissingArgumentsAreRefusedBeforeAnyWork) {
  // Empty strings and values of the wrong type count as missing, as with the title 5 and the task
  // id 3. When one of several required arguments is absent, the message lists all of them.
  struct Case {
    std::string tool;
    Json arguments;
    std::string message;
  } cases[] = {
      {"create_task", {{"title", ""}}, "Missing 'title' parameter"},
      {"create_task", {{"title", 5}}, "Missing 'title' parameter"},
      {"update_task", {{"task_id", "t"}}, "Missing required parameters: task_id, title"},
      {"search_tasks", Json::object(), "Missing 'query' parameter"},
      {"get_task_context", {{"task_id", ""}}, "Missing 'task_id' parameter"},
      {"update_task_status", {{"task_id", "t"}}, "Missing required parameters: task_id, status"},
      {"link_outcome_to_task", {{"task_id", "t"}, {"outcome_type", "x"}, {"title", "y"}},
       "Missing required parameters: task_id, outcome_type, title, date"},
      {"claim_task", {{"task_id", 3}}, "Missing 'task_id' parameter"},
      {"release_task", Json::object(), "Missing 'task_id' parameter"},
  };
  for (const auto& c : cases) {
    const Json reply = call("planner", c.tool, c.arguments);
    // -32602 is the JSON-RPC code for invalid parameters, so these calls are refused by the
    // protocol and not by a tool that ran.
    EXPECT_EQ(reply["error"]["code"], -32602) << c.tool;
    EXPECT_EQ(error_text(reply), c.message) << c.tool;
  }
  // No row and no log entry may remain, which shows that the arguments are checked before the tool
  // does or records anything.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), "0");
  EXPECT_TRUE(events("mcp-agent-log").empty());
}

TEST_F(TaskTools, AgentsKeepTheTaskListAndItsMirrorFiles) {
  Json task = ok("planner", "create_task",
                 {{"title", "Write the report"},
                  {"description", "Q3 numbers"},
                  {"related_entities", {"person-ann", 4, "org-acme"}},
                  {"expected_outcomes", {"draft", "sent"}},
                  {"all_day", "yes"}});
  const std::string id = task["id"];
  // Bad optional values do not fail the call: the number 4 is dropped from the list, and the
  // string yes is not a boolean, so all_day stays false.
  EXPECT_EQ(task["related_entities"], Json::array({"person-ann", "org-acme"}));
  EXPECT_EQ(task["all_day"], false);
  // The file name is the title in lower case with underscores, then eight characters of the id
  // taken after its first five. The id part keeps tasks with equal titles apart.
  const std::string file = "write_the_report-" + id.substr(5, 8) + ".md";
  EXPECT_EQ(files_in("tasks"), std::set<std::string>{file});
  EXPECT_EQ(changes_for("create_task"), 1u);

  Json refused = call("planner", "create_task", {{"title", "(Untitled)"}});
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(error_text(refused), "Failed to create task: Query execution failed: A task needs a real title (not blank, "
                                 "and not \"(untitled)\")");

  Json updated = ok("planner", "update_task", {{"task_id", id}, {"title", "Write the final report"}});
  EXPECT_EQ(updated["description"], nullptr);  // a full replacement
  // Comparing the whole set shows that the file was renamed with the title and that the one under
  // the old title is gone.
  EXPECT_EQ(files_in("tasks"), std::set<std::string>{"write_the_final_report-" + id.substr(5, 8) + ".md"});
  EXPECT_EQ(error_text(call("planner", "update_task", {{"task_id", "task-none"}, {"title", "x"}})),
            "Failed to update task: Query execution failed: Task task-none not found");

  ok("planner", "create_task", {{"title", "Budget 2025"}, {"due_date", "2025-01-01"}});
  // A limit of 0 is raised to 1 and 500 is lowered to 100, while -5 falls back to the default of
  // 20. The total still counts both tasks, whatever the page size.
  Json page = ok("planner", "list_tasks", {{"limit", 0}});
  EXPECT_EQ(page["limit"], 1);
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["tasks"][0]["title"], "Write the final report");  // no due date comes first
  EXPECT_EQ(ok("planner", "list_tasks", {{"limit", 500}})["limit"], 100);
  EXPECT_EQ(ok("planner", "list_tasks", {{"limit", -5}})["limit"], 20);
  // Only the lower case all switches the filter off. All is compared as a status, and no task has
  // it.
  EXPECT_EQ(ok("planner", "list_tasks", {{"status", "All"}})["total"], 0);
  EXPECT_EQ(ok("planner", "list_tasks", {{"status", "all"}})["total"], 2);
  // Neither task contains the text 20%, so the one hit, Budget 2025, depends on the percent sign
  // not being matched literally.
  Json found = ok("planner", "search_tasks", {{"query", "20%"}});
  EXPECT_EQ(found["total"], 1);
  // The order of the members is part of the answer: tasks comes first and the query is echoed
  // last.
  EXPECT_EQ(found.items().begin().key(), "tasks");
  EXPECT_EQ((--found.end()).key(), "query");
  EXPECT_EQ(found["query"], "20%");

  Json linked = ok("helper", "link_outcome_to_task",
                   {{"task_id", id}, {"outcome_type", "Phone Screen"}, {"title", "Call"}, {"date", "2024-05-01T10:30"},
                    {"evidence", {{"notes", "good"}}}});
  EXPECT_EQ(linked["status"], "success");
  // The name is built from the type and the date: Phone Screen becomes phone_screen, and
  // 2024-05-01T10:30 loses its hyphens and colon and becomes 20240501_1030.
  EXPECT_EQ(files_in("outcomes"), std::set<std::string>{"phone_screen_20240501_1030.md"});
  const std::string outcome_text = test_support::read_all(dir_ / "outcomes" / "phone_screen_20240501_1030.md");
  // The two spaces before the line break are a Markdown hard break, so they belong to the expected
  // text. The line shows the task's current title, not the one it was created with.
  EXPECT_NE(outcome_text.find("**Task:** Write the final report (" + id + ")  \n"), std::string::npos);
  EXPECT_NE(outcome_text.find("## Notes\ngood\n"), std::string::npos);
  EXPECT_EQ(error_text(call("helper", "link_outcome_to_task",
                            {{"task_id", "task-none"}, {"outcome_type", "x"}, {"title", "y"}, {"date", "d"}})),
            "Failed to link outcome: Query execution failed: Task task-none not found");

  Json context = ok("helper", "get_task_context", {{"task_id", id}});
  EXPECT_EQ(context["progress_percentage"], 50);
  EXPECT_EQ(context["outcomes"][0]["title"], "Call");
}

TEST_F(TaskTools, DeletionNeedsFullAccessAndTakesTheMirrorFilesWithIt) {
  const std::string id = ok("planner", "create_task", {{"title", "Old plan"}})["id"];
  ok("planner", "link_outcome_to_task", {{"task_id", id}, {"outcome_type", "Email"}, {"title", "Sent"}, {"date", "2025-02-01"}});
  EXPECT_EQ(call("planner", "delete_task", {{"task_id", id}})["error"]["code"], -32001);  // communication tier only
  // The planner's grant was just refused, so a second agent gets its scope written directly to the
  // database. Stopping here on failure keeps the later refusals from being misread.
  ASSERT_TRUE(db::upsert_access_scope(db_path_, "admin", false, false, true));

  // A dry run reports what would go, here one outcome, but leaves the files in place and announces
  // nothing.
  Json preview = ok("admin", "delete_task", {{"task_id", id}, {"dry_run", true}});
  EXPECT_EQ(preview["dry_run"], true);
  EXPECT_EQ(preview["outcome_count"], 1);
  EXPECT_EQ(files_in("tasks").size(), 1u);
  EXPECT_EQ(changes_for("delete_task"), 0u);

  Json done = ok("admin", "delete_task", {{"task_id", id}});
  EXPECT_FALSE(done.contains("dry_run"));
  EXPECT_TRUE(files_in("tasks").empty());
  // The outcome was linked to the task, so its file has to go in the same deletion and not stay
  // behind without a task.
  EXPECT_TRUE(files_in("outcomes").empty());
  EXPECT_EQ(changes_for("delete_task"), 1u);
  // A second deletion is an error and not a silent success, because the row is already gone.
  EXPECT_EQ(error_text(call("admin", "delete_task", {{"task_id", id}})),
            "Failed to delete task: Query execution failed: Task " + id + " not found");
}

TEST_F(TaskTools, ClaimsAndGuardedStatusChangesAnswerWithReasonCodes) {
  const std::string id = ok("planner", "create_task", {{"title", "Shared"}})["id"];
  // The steps build on each other and must stay in this order. A refusal leaves the version alone
  // and each success adds one: the claim gives 1, the change to Blocked 2 and the release 3.
  struct Step {
    std::string agent, tool;
    Json arguments;
    Json head;  // the answer without its task
    std::int64_t version;
  } steps[] = {
      {"helper", "release_task", {{"task_id", id}}, {{"released", false}, {"reason", "not_claimed_by_you"}}, 0},
      {"helper", "claim_task", {{"task_id", id}, {"expected_version", 3}},
       {{"claimed", false}, {"reason", "version_conflict"}}, 0},
      // A fraction is no version: the claim is unconditional.
      {"helper", "claim_task", {{"task_id", id}, {"expected_version", 2.0}}, {{"claimed", true}}, 1},
      {"helper", "claim_task", {{"task_id", id}}, {{"claimed", false}, {"reason", "already_claimed"}}, 1},
      {"planner", "release_task", {{"task_id", id}}, {{"released", false}, {"reason", "not_claimed_by_you"}}, 1},
      {"planner", "update_task_status", {{"task_id", id}, {"status", "Completed"}, {"expected_version", 0}},
       {{"status_updated", false}, {"reason", "version_conflict"}}, 1},
      {"planner", "update_task_status", {{"task_id", id}, {"status", "Blocked"}, {"expected_version", 1}},
       {{"status_updated", true}}, 2},
      {"helper", "release_task", {{"task_id", id}}, {{"released", true}}, 3},
  };
  for (const auto& s : steps) {
    Json result = ok(s.agent, s.tool, s.arguments);
    Json head = result;
    // Without the task the rest is compared as a whole, so an unexpected extra field in the answer
    // fails too.
    head.erase("task");
    EXPECT_EQ(head, s.head) << s.tool << " " << s.arguments.dump();
    EXPECT_EQ(result["task"]["version"], s.version) << s.tool << " " << s.arguments.dump();
  }
  // The bare task without a version; the mirror file follows the status.
  Json bare = ok("planner", "update_task_status", {{"task_id", id}, {"status", "Completed"}, {"expected_version", "3"}});
  EXPECT_EQ(bare["status"], "Completed");
  EXPECT_NE(test_support::read_all(dir_ / "tasks" / ("shared-" + id.substr(5, 8) + ".md")).find("status: Completed\n"),
            std::string::npos);
  // Status names are case sensitive, so completed is refused although Completed was accepted just
  // before.
  EXPECT_EQ(error_text(call("planner", "update_task_status", {{"task_id", id}, {"status", "completed"}})),
            "Failed to update task status: Query execution failed: Invalid status 'completed'. Must be one of: "
            "Active, Completed, Blocked, Deferred, Cancelled");
  EXPECT_EQ(error_text(call("planner", "claim_task", {{"task_id", "task-none"}})),
            "Failed to claim task: Query execution failed: Query returned no rows");
  // Four claims were sent, counting the one for the task that does not exist, but only the
  // successful one is announced. The same holds for the three release calls.
  EXPECT_EQ(changes_for("claim_task"), 1u);
  EXPECT_EQ(changes_for("release_task"), 1u);
  // The claimer sees its own claim in the shared log.
  auto polled = db::poll_agent_events(db_path_, "helper", 10);
  // The result is dereferenced right after this, so a failed poll has to end the test here.
  ASSERT_TRUE(polled);
  EXPECT_EQ((*polled)["events"][0]["event_type"], "task_claimed");
  EXPECT_EQ((*polled)["events"][0]["agent_id"], "helper");
}

TEST_F(TaskTools, SixteenAgentsClaimingAtOnceLeaveOneWinnerAndOneVersionStep) {
  const std::string id = ok("planner", "create_task", {{"title", "Contended"}})["id"];
  constexpr int kAgents = 16;
  // All scopes are granted before a thread starts, so the race is about the claim alone.
  for (int i = 0; i < kAgents; ++i) grant("agent-" + std::to_string(i), true);
  std::atomic<int> ready{0};
  // The vector has its full size from the start. Each thread writes only its own element, so no
  // lock is needed and nothing is moved while they run.
  std::vector<Json> answers(kAgents);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // thread runs.
    threads.emplace_back([&, i] {
      // Each thread reports in and then waits until all 16 have done so, which makes the claims
      // start as close together as possible.
      ++ready;
      while (ready.load() < kAgents) std::this_thread::yield();
      // All 16 expect version 0, which is true only until the first claim succeeds and moves the
      // task to 1.
      answers[i] = call("agent-" + std::to_string(i), "claim_task", {{"task_id", id}, {"expected_version", 0}});
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  std::set<std::string> reasons;
  for (const auto& a : answers) {
    const Json& r = a["result"]["structuredContent"];
    if (r["claimed"] == true) {
      ++winners;
    } else {
      reasons.insert(r.value("reason", "<none>"));
    }
  }
  EXPECT_EQ(winners, 1);
  // The losers also hold an outdated version, yet they must hear already_claimed and not
  // version_conflict, so the existing claim takes precedence as the reason.
  EXPECT_EQ(reasons, (std::set<std::string>{"already_claimed"}));
  // A version of exactly 1 and a single event show that the 15 losing claims wrote nothing, which
  // the replies alone could not prove.
  EXPECT_EQ(scalar("SELECT version FROM tasks WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_events WHERE event_type = 'task_claimed'"), "1");
}

}  // namespace
