// The task store on a real encrypted database: records, claims and versions,
// listing and search, context, deletion and outcomes, and the event log.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/agents/agent_events.hpp"
#include "db/schema.hpp"
#include "db/tasks/tasks.hpp"
#include "support/db_fixture.hpp"

namespace {

using util::Json;
namespace tasks = db::tasks;

// Gives the task tests a database with the schema in place, and helpers that turn results into
// plain values or text for comparison.
class TasksTest : public test_support::DbTest {
 protected:
  // The task calls need their tables first; a fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(db::init_schema(db_path_)); }

  // Reports a failed creation with its error text and returns a null Json, so the empty result is
  // never dereferenced.
  Json create(tasks::TaskFields f, std::optional<std::vector<std::string>> related = std::nullopt,
              std::optional<std::vector<std::string>> expected = std::nullopt) {
    auto r = tasks::create_task(db_path_, f, related, expected);
    EXPECT_TRUE(r) << (r ? "" : db::fmt_db_error_redacted(r.error()));
    return r ? *r : Json();
  }
  std::string create_id(const std::string& title) { return create({.title = title})["id"]; }
  // Maps success to "<ok>", so a test can compare success and failure alike as text.
  static std::string error_of(const db::DbResult<Json>& r) { return r ? "<ok>" : db::fmt_db_error_redacted(r.error()); }
  // Returns titles, not ids, in page order; the expected lists in the listing and search tests
  // therefore hold titles.
  static std::vector<std::string> ids_of(const Json& page) {
    std::vector<std::string> out;
    for (const auto& t : page["tasks"]) out.push_back(t["title"]);
    return out;
  }
  Json events() { return tasks_events_poll("observer"); }
  // Polls under the given agent name with a limit of 100. events() uses "observer", which none of
  // the acting agents in these tests is called.
  Json tasks_events_poll(const std::string& agent) {
    auto r = db::poll_agent_events(db_path_, agent, 100);
    EXPECT_TRUE(r);
    return r ? (*r)["events"] : Json();
  }
};

TEST_F(TasksTest, CreateStoresTheRecordItsEntityAndLinks) {
  // The padded title and the list with a blank and a repeated entry tell apart what is stored as
  // given and what is tidied for the links.
  const Json task = create({.title = "  Write the Q3 report ", .description = "numbers", .priority = "high"},
                           std::vector<std::string>{"person-ann", "", "person-ann"},
                           std::vector<std::string>{"draft", "review"});
  std::vector<std::string> keys;
  for (const auto& [k, _] : task.items()) keys.push_back(k);
  // The comparison covers the order as well as the names, so adding, dropping or moving a key of
  // the full task record fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "status", "due_date", "priority", "category",
                                            "related_entities", "expected_outcomes", "linked_outcome_ids",
                                            "created_at", "updated_at", "start_at", "end_at", "all_day", "location",
                                            "recurrence_rule", "recurrence_parent_id", "reminder_offset_minutes",
                                            "origin", "version", "claimed_by", "claimed_at"}));
  // 41 is the length of "task-" (5) plus a UUID in text form (36).
  EXPECT_EQ(task["id"].get<std::string>().size(), 41u);
  EXPECT_EQ(task["title"], "  Write the Q3 report ");  // stored as received
  EXPECT_EQ(task["status"], "Active");
  // The record keeps the blank and the repeat, while the graph check at the end of this test finds
  // a single link to person-ann.
  EXPECT_EQ(task["related_entities"], Json::array({"person-ann", "", "person-ann"}));
  EXPECT_EQ(task["linked_outcome_ids"], Json::array());
  EXPECT_EQ(task["version"], 0);
  EXPECT_EQ(task["origin"], "local");
  EXPECT_EQ(task["all_day"], false);
  EXPECT_EQ(scalar("SELECT entity_type || ':' || display_name FROM entities WHERE entity_id = '" +
                   task["id"].get<std::string>() + "'"),
            "Task:  Write the Q3 report ");
  // Of three entries one triple results: the blank makes none and the repeat adds no second.
  EXPECT_EQ(triples_of(task["id"]), "RELATED_TO person-ann 1.0\n");
}

TEST_F(TasksTest, TitleRuleAndStoreRefusals) {
  const std::string id = create_id("Plan");
  const std::string untitled =
      "Query execution failed: A task needs a real title (not blank, and not \"(untitled)\")";
  // A title is refused when it is blank, with the wide space U+3000 counting as blank, or when it
  // is "(untitled)" in any letter case after trimming. The brackets are part of the rule:
  // "untitled" and "(untitled) notes" pass.
  struct Case {
    std::string title;
    bool refused;
  } cases[] = {{"", true},           {" \t\u3000 ", true},         {"(Untitled)", true}, {" (UNTITLED) ", true},
               {"(untitled) notes", false}, {"untitled", false}, {"Plan", false}};
  // Asks both the predicate and create_task about each title, so the two cannot come to disagree
  // unnoticed.
  for (const auto& c : cases) {
    EXPECT_EQ(tasks::is_untitled_task_title(c.title), c.refused) << c.title;
    auto created = tasks::create_task(db_path_, {.title = c.title}, std::nullopt, std::nullopt);
    EXPECT_EQ(error_of(created) == untitled, c.refused) << c.title;
  }
  EXPECT_EQ(error_of(tasks::update_task(db_path_, id, {.title = "(untitled)"})), untitled);
  EXPECT_EQ(error_of(tasks::update_task(db_path_, "task-none", {.title = "x"})),
            "Query execution failed: Task task-none not found");
  // The kind is checked apart from the text: a missing task gives different messages from
  // update_task and get_task, but NotFound from both, so callers can branch on the kind.
  EXPECT_EQ(tasks::update_task(db_path_, "task-none", {.title = "x"}).error().kind, db::DbError::Kind::NotFound);
  EXPECT_EQ(error_of(tasks::get_task(db_path_, "task-none")), "Query execution failed: Query returned no rows");
  const auto unknown = tasks::get_task(db_path_, "task-none");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, db::DbError::Kind::NotFound);
  // The priority is refused by a CHECK constraint in the table, so the message comes from the
  // database; the test looks for the stable part of it.
  EXPECT_NE(error_of(tasks::create_task(db_path_, {.title = "x", .priority = "urgent"}, std::nullopt, std::nullopt))
                .find("CHECK constraint failed"),
            std::string::npos);
}

TEST_F(TasksTest, UpdateReplacesTheTenFieldsAndKeepsVersionAndClaim) {
  const std::string id =
      create({.title = "Plan", .description = "d", .all_day = true, .location = "Oslo"})["id"];
  ASSERT_TRUE(tasks::claim_task(db_path_, id, "agent-a", std::nullopt));
  // The fields left out here are not "unchanged": an unset field overwrites the stored one, so the
  // description and location become null and all_day goes back to false.
  auto updated = tasks::update_task(db_path_, id, {.title = "Plan B"});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["description"], nullptr);
  EXPECT_EQ((*updated)["location"], nullptr);
  EXPECT_EQ((*updated)["all_day"], false);
  // The 1 comes from the claim before it. update_task does not raise the version, so an edit of
  // the fields does not make a version held by an agent stale.
  EXPECT_EQ((*updated)["version"], 1);
  EXPECT_EQ((*updated)["claimed_by"], "agent-a");
  // The entity's display name has to follow the title, as the two are stored in separate tables.
  EXPECT_EQ(scalar("SELECT display_name FROM entities WHERE entity_id = '" + id + "'"), "Plan B");
}

// A command whose step after its first write fails answers the error and
// leaves nothing of its writes behind: the failing step here is made by a
// trigger (the task's entity refused, or the task read back unreadable).
TEST_F(TasksTest, ACommandThatFailsHalfWayStoresNothing) {
  const std::string id = create_id("Plan");
  struct Case {
    std::string name;
    std::string trigger;
    std::function<db::DbResult<Json>()> command;
    std::string unchanged;  // a query whose answer the failed command must not change
  };
  // The first trigger refuses the entity insert that belongs to a new task. The others let the
  // write through and then set updated_at to NULL, which the task reader rejects, so the command
  // fails only when it reads its own result back. The commands are lambdas because each has to run
  // after its trigger is in place.
  const std::vector<Case> cases = {
      {"create, its entity refused",
       "CREATE TRIGGER fail BEFORE INSERT ON entities WHEN NEW.entity_type = 'Task' BEGIN "
       "SELECT RAISE(ABORT, 'entity refused'); END",
       [&] { return tasks::create_task(db_path_, {.title = "Report"}, std::nullopt, std::nullopt); },
       "SELECT COUNT(*) || ' ' || group_concat(title) FROM tasks"},
      {"update, read back unreadable",
       "CREATE TRIGGER fail AFTER UPDATE OF title ON tasks BEGIN "
       "UPDATE tasks SET updated_at = NULL WHERE id = NEW.id; END",
       [&] { return tasks::update_task(db_path_, id, {.title = "Plan B"}); },
       "SELECT title || ' ' || updated_at FROM tasks"},
      {"claim, read back unreadable",
       "CREATE TRIGGER fail AFTER UPDATE OF claimed_by ON tasks BEGIN "
       "UPDATE tasks SET updated_at = NULL WHERE id = NEW.id; END",
       [&] { return tasks::claim_task(db_path_, id, "agent-a", std::nullopt); },
       "SELECT COALESCE(claimed_by, '-') || ' ' || version FROM tasks"},
      {"status, read back unreadable",
       "CREATE TRIGGER fail AFTER UPDATE OF status ON tasks BEGIN "
       "UPDATE tasks SET updated_at = NULL WHERE id = NEW.id; END",
       [&] { return tasks::update_task_status(db_path_, id, "Completed", "agent-a", std::nullopt); },
       "SELECT status || ' ' || version FROM tasks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the trigger exists, so it shows the state the failed command must leave.
    const std::string before = scalar(c.unchanged);
    const std::string entities = scalar("SELECT COUNT(*) FROM entities");
    exec(c.trigger);
    // Guards the test itself: if the trigger failed to stop the command, the comparisons below
    // would prove nothing about a rollback.
    EXPECT_EQ(error_of(c.command()).find("<ok>"), std::string::npos);
    // The triggers share the name "fail", so each must go before the next case creates its own.
    exec("DROP TRIGGER fail");
    // In the update case a leftover NULL in updated_at would also show, because it would turn the
    // whole concatenation NULL.
    EXPECT_EQ(scalar(c.unchanged), before);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities"), entities);
  }
  // Without the failing step each command lands whole.
  EXPECT_EQ(create({.title = "Report"})["title"], "Report");
  // "Plan" and this "Report" make 2; an entity left by the refused creation would make 3.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_type = 'Task'"), "2");
}

TEST_F(TasksTest, BadStoredValuesFailTheReadInsteadOfBeingGuessed) {
  const std::string id = create_id("Plan");
  // Three ways for a list column to be bad: an array of numbers, text that is not JSON, and a
  // proper array followed by extra text. Each reads as an empty list and the task stays readable.
  exec("UPDATE tasks SET related_entities = '[1,2]', expected_outcomes = 'not json', linked_outcome_ids = '[\"a\"] x'"
       " WHERE id = '" + id + "'");
  auto task = tasks::get_task(db_path_, id);
  ASSERT_TRUE(task);
  EXPECT_EQ((*task)["related_entities"], Json::array());
  EXPECT_EQ((*task)["expected_outcomes"], Json::array());
  EXPECT_EQ((*task)["linked_outcome_ids"], Json::array());
  // Unlike the lists, a NULL here has no fallback and fails the read.
  exec("UPDATE tasks SET updated_at = NULL WHERE id = '" + id + "'");
  // The index counts from zero: updated_at is the twelfth field of the full record, hence 11.
  EXPECT_EQ(error_of(tasks::get_task(db_path_, id)),
            "Query execution failed: Invalid column type Null at index: 11, name: updated_at");
  // One unreadable row fails the whole page instead of being dropped from it.
  EXPECT_NE(error_of(tasks::get_tasks(db_path_, std::nullopt, 10, 0)).find("updated_at"), std::string::npos);
}

TEST_F(TasksTest, ClaimsReleasesAndGuardedStatusChangesAnswerReasonsNotErrors) {
  const std::string id = create_id("Shared");
  // The steps run in order on one task, and each depends on the state left by those before it. A
  // refusal is a successful call whose answer carries a reason, and it leaves the version and the
  // holder alone. The version goes 0, then 1 with the claim, 2 with the status change and 3 with
  // the release.
  struct Step {
    const char* what;
    std::function<db::DbResult<Json>()> call;
    Json expected_head;  // the answer without its task
    std::int64_t version_after;
    Json claimed_by_after;
  } steps[] = {
      {"release unclaimed", [&] { return tasks::release_task(db_path_, id, "a"); },
       {{"released", false}, {"reason", "not_claimed_by_you"}}, 0, nullptr},
      {"claim stale version", [&] { return tasks::claim_task(db_path_, id, "a", 7); },
       {{"claimed", false}, {"reason", "version_conflict"}}, 0, nullptr},
      {"claim version 0", [&] { return tasks::claim_task(db_path_, id, "a", 0); }, {{"claimed", true}}, 1, "a"},
      {"claim by holder", [&] { return tasks::claim_task(db_path_, id, "a", std::nullopt); },
       {{"claimed", false}, {"reason", "already_claimed"}}, 1, "a"},
      {"claim by other", [&] { return tasks::claim_task(db_path_, id, "b", 1); },
       {{"claimed", false}, {"reason", "already_claimed"}}, 1, "a"},
      {"release by other", [&] { return tasks::release_task(db_path_, id, "b"); },
       {{"released", false}, {"reason", "not_claimed_by_you"}}, 1, "a"},
      {"status stale", [&] { return tasks::update_task_status(db_path_, id, "Completed", "b", 0); },
       {{"status_updated", false}, {"reason", "version_conflict"}}, 1, "a"},
      {"status current", [&] { return tasks::update_task_status(db_path_, id, "Blocked", "b", 1); },
       {{"status_updated", true}}, 2, "a"},
      {"release by holder", [&] { return tasks::release_task(db_path_, id, "a"); }, {{"released", true}}, 3, nullptr},
  };
  // The "status current" step is made by b while a holds the claim: a status change is guarded by
  // the version given, not by the claim. The claim by b fails even with the right version, because
  // the existing claim counts first.
  for (auto& s : steps) {
    auto r = s.call();
    ASSERT_TRUE(r) << s.what << ": " << error_of(r);
    Json head = *r;
    // Removing the task lets the rest be compared as a whole, so an unexpected extra key fails
    // too. It is done on a copy because the task is still needed below.
    head.erase("task");
    EXPECT_EQ(head, s.expected_head) << s.what;
    EXPECT_EQ((*r)["task"]["version"], s.version_after) << s.what;
    EXPECT_EQ((*r)["task"]["claimed_by"], s.claimed_by_after) << s.what;
  }
  // Only the changes that took effect are in the log, in order.
  std::vector<std::string> seen;
  for (const auto& e : events()) seen.push_back(e["event_type"].get<std::string>() + ":" + e["agent_id"].get<std::string>());
  // Of the nine steps three changed something, and each event names the agent who acted: the
  // status change belongs to b although a held the task.
  EXPECT_EQ(seen, (std::vector<std::string>{"task_claimed:a", "task_status_changed:b", "task_released:a"}));
}

TEST_F(TasksTest, StatusWithoutVersionAnswersTheBareTaskAndRefusesUnknownWords) {
  const std::string id = create_id("Plan");
  // Setting the status the task already has is still a change: the version rises to 1 and an event
  // is logged.
  auto same = tasks::update_task_status(db_path_, id, "Active", tasks::kHumanActor, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["id"], id);  // the task itself, no wrapper
  EXPECT_EQ((*same)["version"], 1);
  // Status words are matched with their capitals, so "completed" is refused, and the message lists
  // the accepted ones.
  EXPECT_EQ(error_of(tasks::update_task_status(db_path_, id, "completed", "human", std::nullopt)),
            "Query execution failed: Invalid status 'completed'. Must be one of: Active, Completed, Blocked, "
            "Deferred, Cancelled");
  EXPECT_EQ(error_of(tasks::update_task_status(db_path_, "task-none", "Completed", "human", std::nullopt)),
            "Query execution failed: Query returned no rows");
  EXPECT_EQ(error_of(tasks::claim_task(db_path_, "task-none", "a", std::nullopt)),
            "Query execution failed: Query returned no rows");
  const Json log = events();
  ASSERT_EQ(log.size(), 1u);  // neither the refusal nor the unknown id left an event
  EXPECT_EQ(log[0]["agent_id"], "human");
  // The payload holds the id and the new status; the acting agent is a field of the event itself.
  EXPECT_EQ(log[0]["payload"], Json({{"task_id", id}, {"status", "Active"}}));
}

TEST_F(TasksTest, ListingOrdersByDueDateThenNewestThenIdAndCountsTheFilter) {
  // Inserted out of order so the sorting shows. Tasks without a due date come first, the newer c
  // before a; then d and e, equal in due date and creation time and so settled by id; then b with
  // the latest due date.
  exec("INSERT INTO tasks (id, title, status, due_date, created_at, updated_at, linked_outcome_ids) VALUES "
       "('t-b', 'b later', 'Active', '2025-02-01', '2025-01-01 00:00:00', 'x', '[]'),"
       "('t-a', 'a nodue old', 'Active', NULL, '2025-01-01 00:00:00', 'x', '[]'),"
       "('t-c', 'c nodue new', 'Completed', NULL, '2025-01-02 00:00:00', 'x', '[]'),"
       "('t-e', 'e same', 'Active', '2025-01-15', '2025-01-01 00:00:00', 'x', '[]'),"
       "('t-d', 'd same', 'Active', '2025-01-15', '2025-01-01 00:00:00', 'x', '[]')");
  struct Case {
    std::optional<std::string> status;
    std::uint64_t limit, offset;
    std::vector<std::string> titles;
    // Counts the tasks that match the filter, not those on the page, so it stays 5 with a limit of
    // 0 or an offset past the end.
    int total;
  } cases[] = {
      {std::nullopt, 10, 0, {"c nodue new", "a nodue old", "d same", "e same", "b later"}, 5},
      {std::nullopt, 2, 1, {"a nodue old", "d same"}, 5},
      {std::nullopt, 0, 0, {}, 5},
      {std::nullopt, 10, 9, {}, 5},
      {"Active", 10, 0, {"a nodue old", "d same", "e same", "b later"}, 4},
      {"active", 10, 0, {}, 0},
      {"", 10, 0, {}, 0},
  };
  // The filter is an exact match: "active" finds nothing, and an empty string is a filter that
  // matches no task, unlike a missing one, which lists them all.
  for (const auto& c : cases) {
    auto page = tasks::get_tasks(db_path_, c.status, c.limit, c.offset);
    ASSERT_TRUE(page) << error_of(page);
    EXPECT_EQ(ids_of(*page), c.titles);
    EXPECT_EQ((*page)["total"], c.total);
    EXPECT_EQ((*page)["limit"], c.limit);
    EXPECT_EQ((*page)["offset"], c.offset);
  }
  // This limit does not fit the signed 64-bit integers SQLite uses, yet the call must list every
  // row rather than fail.
  auto huge = tasks::get_tasks(db_path_, std::nullopt, UINT64_MAX, 0);
  ASSERT_TRUE(huge);
  EXPECT_EQ((*huge)["tasks"].size(), 5u);
  // A listed task carries 17 keys, fewer than the 23 of the full record get_task returns.
  EXPECT_EQ((*huge)["tasks"][0].size(), 17u);
}

TEST_F(TasksTest, SearchMatchesTitleOrDescriptionWithLikeWildcardsAndAsciiFolding) {
  // Creation times rise by a second from t1 to t5, so the expected results below run from t5 down
  // to t1.
  exec("INSERT INTO tasks (id, title, description, status, created_at, updated_at) VALUES "
       "('t1', 'Call BOB about 50 items', NULL, 'Active', '2025-01-01 00:00:01', 'x'),"
       "('t2', 'plain', 'budget for 1500', 'Active', '2025-01-01 00:00:02', 'x'),"
       "('t3', 'réunion', NULL, 'Active', '2025-01-01 00:00:03', 'x'),"
       "('t4', 'RÉUNION', NULL, 'Active', '2025-01-01 00:00:04', 'x'),"
       "('t5', 'a_b', NULL, 'Active', '2025-01-01 00:00:05', 'x')");
  // "50%" shows the wildcard at work: no stored text contains a percent sign, yet "50 items" and
  // "1500" both match. An empty query matches each of the five rows.
  struct Case {
    std::string query;
    std::vector<std::string> titles;
  } cases[] = {
      {"bob", {"Call BOB about 50 items"}},
      {"CALL", {"Call BOB about 50 items"}},
      {"50%", {"plain", "Call BOB about 50 items"}},
      {"RÉUNION", {"réunion"}},
      {"a_b", {"a_b"}},
      {"", {"a_b", "RÉUNION", "réunion", "plain", "Call BOB about 50 items"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto page = tasks::search_tasks(db_path_, c.query, 50, 0);
    ASSERT_TRUE(page) << error_of(page);
    EXPECT_EQ(ids_of(*page), c.titles) << c.query;
    // The limit of 50 is above the number of rows, so here the total equals the number of titles
    // returned.
    EXPECT_EQ((*page)["total"], c.titles.size()) << c.query;
  }
  // Pages of one search: each holds its slice of the whole order, and every
  // page, one past the last match included, tells the whole count.
  struct PageCase {
    std::uint64_t limit, offset;
    std::vector<std::string> titles;
  } pages[] = {
      {2, 0, {"a_b", "RÉUNION"}},
      {2, 2, {"réunion", "plain"}},
      {2, 4, {"Call BOB about 50 items"}},
      {2, 5, {}},
      {3, 40, {}},
  };
  // The total has to come from the whole match and not from the rows of the page: at offset 40
  // there are no rows to take it from.
  for (const auto& p : pages) {
    auto page = tasks::search_tasks(db_path_, "", p.limit, p.offset);
    ASSERT_TRUE(page) << error_of(page);
    EXPECT_EQ(ids_of(*page), p.titles) << p.offset;
    EXPECT_EQ((*page)["total"], 5u) << p.offset;
  }
  // SQLite refuses a LIKE pattern above its length limit, 50,000 bytes by default. The search must
  // pass that on as an error and not answer with an empty page.
  EXPECT_NE(error_of(tasks::search_tasks(db_path_, std::string(60'000, 'x'), 10, 0)), "<ok>");
}

TEST_F(TasksTest, OutcomesLinkToTheTaskAndFeedItsContext) {
  // Three expected outcomes are the base for the progress figure: 0 of 3 now, 2 of 3 further down.
  const std::string id = create({.title = "Apply"}, std::nullopt, std::vector<std::string>{"a", "b", "c"})["id"];
  auto empty = tasks::get_task_context(db_path_, id);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["progress_percentage"], 0);
  EXPECT_EQ((*empty)["next_actions"], Json::array({"Begin working on task"}));
  // Breaks the stored list on purpose. Recording an outcome must start a new list instead of
  // failing, and both new ids are found in it below.
  exec("UPDATE tasks SET linked_outcome_ids = 'not-json' WHERE id = '" + id + "'");
  auto first = tasks::record_outcome(db_path_, id, "Interview", "Round 1", std::nullopt, "2025-03-02", std::nullopt,
                                     Json{{"notes", "went well"}});
  ASSERT_TRUE(first) << error_of(first);
  std::vector<std::string> keys;
  for (const auto& [k, _] : first->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "outcome_id", "task_id", "linked"}));
  // Recorded second but dated a day earlier, so an order by date differs from the order of
  // recording.
  auto second = tasks::record_outcome(db_path_, id, "Email", "Follow-up", "sent", "2025-03-01",
                                      std::vector<std::string>{"person-ann"}, std::nullopt);
  ASSERT_TRUE(second);
  auto task = tasks::get_task(db_path_, id);
  EXPECT_EQ((*task)["linked_outcome_ids"], Json::array({(*first)["outcome_id"], (*second)["outcome_id"]}));
  // Linking outcomes leaves the version alone, so a version an agent read earlier still works for
  // a guarded status change.
  EXPECT_EQ((*task)["version"], 0);
  // The link in the graph runs from the outcome to its task.
  EXPECT_EQ(triples_of((*first)["outcome_id"]), "OUTCOME_OF " + id + " 1.0\n");

  auto context = tasks::get_task_context(db_path_, id);
  ASSERT_TRUE(context);
  EXPECT_EQ((*context)["progress_percentage"], 66);  // 2 of 3, cut toward zero
  EXPECT_EQ((*context)["next_actions"], Json::array({"Continue progress on task"}));
  EXPECT_EQ((*context)["outcomes"][0]["title"], "Follow-up");  // by date
  EXPECT_EQ((*context)["outcomes"][1]["evidence"], Json({{"notes", "went well"}}));
  EXPECT_EQ((*context)["outcomes"][0]["evidence"], nullptr);
  // The timeline is in date order too, so the outcome recorded second leads it.
  EXPECT_EQ((*context)["timeline"][0],
            Json({{"type", "outcome"}, {"date", "2025-03-01"}, {"title", "Follow-up"}, {"description", "sent"}}));
  // A row with a NULL created_at is left out instead of failing the context.
  exec("INSERT INTO outcomes (id, task_id, outcome_type, title, date, created_at) VALUES "
       "('o-bad', '" + id + "', 'x', 'broken', '2025-01-01', NULL)");
  // Still 2: the broken row, which has the earliest date, appears nowhere in the list.
  EXPECT_EQ((*tasks::get_task_context(db_path_, id))["outcomes"].size(), 2u);
  EXPECT_EQ(error_of(tasks::record_outcome(db_path_, "task-none", "x", "y", std::nullopt, "d", std::nullopt,
                                           std::nullopt)),
            "Query execution failed: Task task-none not found");
  EXPECT_EQ(tasks::record_outcome(db_path_, "task-none", "x", "y", std::nullopt, "d", std::nullopt, std::nullopt)
                .error()
                .kind,
            db::DbError::Kind::NotFound);
  EXPECT_EQ(error_of(tasks::get_task_context(db_path_, "task-none")), "Query execution failed: Query returned no rows");
}

TEST_F(TasksTest, PeerOutcomesAreTakenOnceWithDefaultsAndNeverBreakTheListing) {
  const std::string id = create_id("Apply");
  // The flag tells whether a row was added. A missing id or one that is not a string is skipped
  // with false, not reported as an error, and so is an id already present.
  struct Case {
    Json outcome;
    bool inserted;
  } cases[] = {
      {Json{{"title", "no id"}}, false},
      {Json{{"id", 5}}, false},
      {Json{{"id", "outcome-p1"}}, true},
      {Json{{"id", "outcome-p1"}, {"title", "changed"}}, false},
      {Json{{"id", "outcome-p2"}, {"task_id", id}, {"related_entities", nullptr}, {"created_at", "2025-01-01 10:00:00"}},
       true},
  };
  for (const auto& c : cases) {
    auto r = tasks::insert_synced_outcome(db_path_, c.outcome);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.inserted) << c.outcome.dump();
  }
  auto all = tasks::list_all_outcomes(db_path_);
  ASSERT_TRUE(all) << db::fmt_db_error_redacted(all.error());
  ASSERT_EQ(all->size(), 2u);
  // Finds the sparse outcome by id, so the test does not depend on the listing's order.
  const Json& bare = (*all)[0]["id"] == "outcome-p1" ? (*all)[0] : (*all)[1];
  // The default title also shows that the second delivery of outcome-p1, titled "changed", did not
  // overwrite the first.
  EXPECT_EQ(bare["title"], "Untitled Outcome");
  EXPECT_EQ(bare["outcome_type"], "unknown");
  EXPECT_EQ(bare["date"], "unknown");
  EXPECT_EQ(bare["task_id"], nullptr);
  EXPECT_TRUE(bare["created_at"].is_string());
  // A null sent by the peer is stored as the JSON text "null", not as an SQL NULL, and the listing
  // above still succeeded with it.
  EXPECT_EQ(scalar("SELECT related_entities FROM outcomes WHERE id = 'outcome-p2'"), "null");
}

// Adds a small family of tasks to the base fixture, for tests on how far a deletion reaches.
class TaskDeletionTest : public TasksTest {
 protected:
  // A template with two outcomes, a future instance with one, and a past instance.
  void SetUp() override {
    // Must come first, as it creates the schema the inserts below need.
    TasksTest::SetUp();
    // Created without a recurrence rule, so the only instances are the three inserted next.
    id_ = create({.title = "Weekly", .due_date = "2020-01-01"})["id"];
    // The dates are relative to the database's own clock, because deletion separates past
    // instances from those due today or later; fixed dates would change sides with time.
    exec("INSERT INTO tasks (id, title, status, due_date, recurrence_parent_id) VALUES "
         "('task-future', 'Weekly', 'Active', date('now', '+3 days'), '" + id_ + "'),"
         "('task-today', 'Weekly', 'Active', date('now'), '" + id_ + "'),"
         "('task-past', 'Weekly', 'Active', date('now', '-1 days'), '" + id_ + "')");
    for (const char* type : {"Email", "Call"}) {
      ASSERT_TRUE(tasks::record_outcome(db_path_, id_, type, "o", std::nullopt, "2025-01-01", std::nullopt, std::nullopt));
    }
    // Gives an instance an outcome of its own, so a deletion that cleaned up the template's
    // outcomes alone would leave rows behind.
    ASSERT_TRUE(tasks::record_outcome(db_path_, "task-future", "Email", "o", std::nullopt, "2025-01-08", std::nullopt,
                                      std::nullopt));
  }
  std::string id_;
};

TEST_F(TaskDeletionTest, DryRunReportsAndChangesNothingThenDeletionRemovesItAll) {
  auto dry = tasks::delete_task(db_path_, id_, true);
  ASSERT_TRUE(dry) << error_of(dry);
  EXPECT_EQ((*dry)["dry_run"], true);
  EXPECT_EQ((*dry)["outcomes"].size(), 2u);
  // The list above holds the template's own 2 outcomes, while this count adds the one of
  // task-future.
  EXPECT_EQ((*dry)["outcome_count"], 3);
  // One OUTCOME_OF link for each of the three outcomes.
  EXPECT_EQ((*dry)["relationship_count"], 3);
  // task-future and task-today: an instance due today counts as future.
  EXPECT_EQ((*dry)["future_instances"].size(), 2u);
  // A second dry run gives the same report, which it could not do if the first had removed
  // something it counts.
  EXPECT_EQ(*tasks::delete_task(db_path_, id_, true), *dry);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), "4");

  auto done = tasks::delete_task(db_path_, id_, false);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_FALSE(done->contains("dry_run"));
  EXPECT_EQ((*done)["task_title"], "Weekly");
  // The past instance stays as a record, and its parent reference is cleared because the template
  // no longer exists.
  EXPECT_EQ(scalar("SELECT group_concat(id || ':' || COALESCE(recurrence_parent_id, 'none')) FROM tasks"),
            "task-past:none");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outcomes"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_outcomes"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM knowledge_graph"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_type IN ('Task', 'Outcome')"), "0");
  // Each deleted task leaves a tombstone, the instances included; task-past was kept and has none.
  EXPECT_EQ(scalar("SELECT group_concat(task_id, ',') FROM (SELECT task_id FROM task_tombstones ORDER BY task_id)"),
            id_ + ",task-future,task-today");
  EXPECT_EQ(error_of(tasks::delete_task(db_path_, id_, false)), "Query execution failed: Task " + id_ + " not found");
  EXPECT_EQ(tasks::delete_task(db_path_, id_, false).error().kind, db::DbError::Kind::NotFound);
}

TEST_F(TaskDeletionTest, AParentCycleEndsTheRecursion) {
  // Makes the template and task-today each other's parent.
  exec("UPDATE tasks SET recurrence_parent_id = 'task-today' WHERE id = '" + id_ + "'");
  // The template's 2020 date would keep it from counting as a future instance of task-today; moved
  // to tomorrow, it closes the loop.
  exec("UPDATE tasks SET due_date = date('now', '+1 days') WHERE id = '" + id_ + "'");
  // The shortest cycle: a task that is its own parent and is due today, so it counts as its own
  // future instance.
  exec("INSERT INTO tasks (id, title, status, due_date, recurrence_parent_id) VALUES "
       "('task-self', 'Self', 'Active', date('now'), 'task-self')");
  ASSERT_TRUE(tasks::delete_task(db_path_, "task-self", false));
  ASSERT_TRUE(tasks::delete_task(db_path_, id_, false));
  // Both deletions ended, and task-future went with the template; the past instance is still
  // spared.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM tasks"), "task-past");
}

}  // namespace
