// Recurring tasks expanded against fixed clocks on a real encrypted database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "db/core/datetime.hpp"
#include "db/schema.hpp"
#include "db/tasks/recurrence.hpp"
#include "db/tasks/tasks.hpp"
#include "support/db_fixture.hpp"
#include "util/uuid.hpp"

namespace {

using util::Json;
namespace tasks = db::tasks;
using Clock = std::chrono::system_clock;

Clock::time_point at(const std::string& text) { return Clock::time_point(*db::parse_flexible_datetime(text)); }

class RecurrenceTest : public test_support::DbTest {
 protected:
  void SetUp() override { ASSERT_TRUE(db::init_schema(db_path_)); }

  // A template written directly, so creation's own expansion (at the real
  // current time) never runs.
  std::string add_template(const std::string& id, const std::optional<std::string>& start,
                           const std::optional<std::string>& due, const std::string& rule,
                           const std::optional<std::string>& end = std::nullopt) {
    auto conn = open();
    auto stmt = conn.prepare(
        "INSERT INTO tasks (id, title, status, start_at, due_date, end_at, recurrence_rule, linked_outcome_ids) "
        "VALUES (?, 'Standup', 'Active', ?, ?, ?, ?, '[]')");
    EXPECT_TRUE(stmt && stmt->bind_all(id, start, due, end, rule) && stmt->run());
    return id;
  }
  std::vector<std::string> dates(const std::string& id, const std::string& now) {
    auto r = tasks::extend_recurrence_template(db_path_, id, at(now));
    EXPECT_TRUE(r) << (r ? "" : db::fmt_db_error_redacted(r.error()));
    std::vector<std::string> out;
    if (r)
      for (const auto& rec : *r) out.push_back(rec["occurrence_date"]);
    return out;
  }
  std::string error_of(const std::string& id, const std::string& now = "2025-03-01 10:00:00") {
    auto r = tasks::extend_recurrence_template(db_path_, id, at(now));
    return r ? "<ok>" : db::fmt_db_error_redacted(r.error());
  }
};

TEST_F(RecurrenceTest, RulesExpandIntoTheNinetyDayWindow) {
  struct Case {
    std::string name;
    std::optional<std::string> start, due;
    std::string rule, now;
    std::size_t count;
    std::string first, last;
  } cases[] = {
      // The occurrence at midnight today lies before 10:00 and is not made.
      {"daily", std::nullopt, "2025-01-06", "FREQ=DAILY", "2025-03-01 10:00:00", 90, "2025-03-02", "2025-05-30"},
      {"weekly", "2025-01-06 09:00:00", std::nullopt, "FREQ=WEEKLY", "2025-03-01 10:00:00", 13, "2025-03-03",
       "2025-05-26"},
      {"weekly byday", "2025-01-06 09:00:00", std::nullopt, "FREQ=WEEKLY;BYDAY=TU,TH", "2025-03-01 10:00:00", 26,
       "2025-03-04", "2025-05-29"},
      {"month end", "2025-01-31 08:00:00", std::nullopt, "FREQ=MONTHLY;BYMONTHDAY=-1", "2025-02-01 00:00:00", 3,
       "2025-02-28", "2025-04-30"},
      {"count", std::nullopt, "2025-02-25", "FREQ=DAILY;COUNT=10", "2025-03-01 00:00:00", 6, "2025-03-01",
       "2025-03-06"},
      {"until", std::nullopt, "2025-02-25", "FREQ=DAILY;UNTIL=20250305T000000Z", "2025-03-01 12:00:00", 4,
       "2025-03-02", "2025-03-05"},
      {"until passed", std::nullopt, "2024-01-01", "FREQ=DAILY;UNTIL=20240201T000000Z", "2025-03-01 12:00:00", 0, "",
       ""},
      // One instance per date, from the first 500 hourly occurrences only.
      {"hourly cap", "2025-01-06 09:30:00", std::nullopt, "FREQ=HOURLY", "2025-03-01 10:00:00", 22, "2025-03-01",
       "2025-03-22"},
      // Agent input that would iterate for ever from 1970 answers at once.
      {"secondly from 1970", "1970-01-01 00:00:00", std::nullopt, "FREQ=SECONDLY", "2025-03-01 10:00:00", 1,
       "2025-03-01", "2025-03-01"},
  };
  for (const auto& c : cases) {
    const std::string id = add_template("task-" + c.name, c.start, c.due, c.rule);
    const auto got = dates(id, c.now);
    ASSERT_EQ(got.size(), c.count) << c.name;
    if (c.count) {
      EXPECT_EQ(got.front(), c.first) << c.name;
      EXPECT_EQ(got.back(), c.last) << c.name;
    }
    EXPECT_TRUE(dates(id, c.now).empty()) << c.name << ": a second run adds nothing";
  }
}

TEST_F(RecurrenceTest, InstancesCopyTheTemplateAndCarryTheirTimes) {
  add_template("task-a", "2025-01-06 09:00:00", std::nullopt, "FREQ=WEEKLY", "2025-01-06 10:30:00");
  ASSERT_EQ(dates("task-a", "2025-01-01 00:00:00").size(), 12u);  // the anchor's own date stays the template's
  const std::string first = tasks::recurrence_instance_id("task-a", "2025-01-13");
  EXPECT_EQ(first, "task-" + *util::uuid_v5("5f0c7a12-9b3e-4d51-a8c2-6e1b4d7f3a90", "task-a|2025-01-13"));
  auto task = tasks::get_task(db_path_, first);
  ASSERT_TRUE(task);
  EXPECT_EQ((*task)["start_at"], "2025-01-13 09:00:00");
  EXPECT_EQ((*task)["end_at"], "2025-01-13 10:30:00");
  EXPECT_EQ((*task)["due_date"], nullptr);
  EXPECT_EQ((*task)["recurrence_parent_id"], "task-a");
  EXPECT_EQ((*task)["recurrence_rule"], nullptr);
  EXPECT_EQ((*task)["title"], "Standup");
  // An instance deleted alone comes back with the same id at the next expansion.
  ASSERT_TRUE(tasks::delete_task(db_path_, first, false));
  EXPECT_EQ(dates("task-a", "2025-01-01 00:00:00"), std::vector<std::string>{"2025-01-13"});
}

TEST_F(RecurrenceTest, RefusalsNameTheTemplateAndTheReason) {
  add_template("task-empty", std::nullopt, "2025-01-06", "");
  add_template("task-crlf", std::nullopt, "2025-01-06", "FREQ=DAILY\r\nEXDATE:20250302T000000Z");
  add_template("task-junk", std::nullopt, "2025-01-06", "FREQ=SOMETIMES");
  // Sub-daily rules with filters would keep the rule reader busy for minutes.
  add_template("task-slow1", std::nullopt, "2025-01-06", "FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30");
  add_template("task-slow2", std::nullopt, "2025-01-06", "FREQ=HOURLY;BYMONTH=2");
  add_template("task-unanchored", std::nullopt, std::nullopt, "FREQ=DAILY");
  add_template("task-nextweek", "next week", std::nullopt, "FREQ=DAILY");
  EXPECT_TRUE(error_of("task-empty").starts_with("Query execution failed: invalid recurrence_rule for task task-empty: "));
  EXPECT_TRUE(error_of("task-crlf").starts_with("Query execution failed: invalid recurrence_rule for task task-crlf: "));
  for (const std::string id : {"task-junk", "task-slow1", "task-slow2"}) {
    EXPECT_TRUE(error_of(id).starts_with("Query execution failed: invalid recurrence_rule for task " + id + ": ")) << id;
  }
  EXPECT_EQ(error_of("task-unanchored"),
            "Query execution failed: recurrence template task-unanchored has no start_at or due_date to anchor on");
  EXPECT_EQ(error_of("task-nextweek"),
            "Query execution failed: template task-nextweek has an unparseable anchor date: next week");
  EXPECT_EQ(error_of("task-none"), "Query execution failed: template task task-none not found: Query returned no rows");
  const auto missing = tasks::extend_recurrence_template(db_path_, "task-none", at("2025-03-01 10:00:00"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, db::DbError::Kind::NotFound);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id IS NOT NULL"), "0");
  // Creation with a broken rule still succeeds and leaves the rule stored.
  auto created = tasks::create_task(db_path_, {.title = "Broken", .due_date = "2025-01-06", .recurrence_rule = ""},
                                    std::nullopt, std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["recurrence_rule"], "");
}

// The maintenance pass shares one connection and one write transaction
// across templates: it must still give each template exactly the instances a
// lone expansion gives, once, when passes and expansions race, and go on past
// a template it cannot expand.
TEST_F(RecurrenceTest, PassesExtendEveryTemplateOnceEvenWhenTheyRace) {
  add_template("task-a", std::nullopt, "2025-01-06", "FREQ=DAILY");
  add_template("task-broken", std::nullopt, "2025-01-06", "FREQ=SOMETIMES");
  add_template("task-b", "2025-01-06 09:00:00", std::nullopt, "FREQ=WEEKLY", "2025-01-06 10:00:00");
  // A date that already has an instance (one the user moved there) gets no second one.
  exec(
      "INSERT INTO tasks (id, title, status, due_date, recurrence_parent_id) VALUES "
      "('task-moved', 'Standup', 'Active', '2025-03-05', 'task-a')");
  const auto now = at("2025-03-01 10:00:00");
  std::vector<std::jthread> racers;
  for (int i = 0; i < 4; ++i) racers.emplace_back([&] { tasks::run_recurrence_pass(db_path_, now); });
  racers.emplace_back([&] { (void)tasks::extend_recurrence_template(db_path_, "task-b", now); });
  racers.clear();

  const std::string per_template =
      "SELECT group_concat(recurrence_parent_id || ':' || n, ' ') FROM (SELECT recurrence_parent_id, COUNT(*) AS n, "
      "COUNT(DISTINCT date(COALESCE(start_at, due_date))) AS days FROM tasks WHERE recurrence_parent_id IS NOT NULL "
      "GROUP BY 1 HAVING n = days ORDER BY 1)";
  // 90 days of task-a (the moved one among them) and 13 weeks of task-b, one row per date.
  EXPECT_EQ(scalar(per_template), "task-a:90 task-b:13");
  EXPECT_EQ(scalar("SELECT start_at || ' ' || end_at FROM tasks WHERE id = '" +
                   tasks::recurrence_instance_id("task-b", "2025-03-03") + "'"),
            "2025-03-03 09:00:00 2025-03-03 10:00:00");

  testing::internal::CaptureStderr();
  tasks::run_recurrence_pass(db_path_, now);
  const std::string printed = testing::internal::GetCapturedStderr();  // printed once, prefixed once
  EXPECT_EQ(scalar(per_template), "task-a:90 task-b:13") << "a later pass adds nothing";
  EXPECT_TRUE(
      printed.starts_with("[Velmorant] Failed to extend recurrence template task-broken: Query execution "
                          "failed: invalid recurrence_rule for task task-broken: "))
      << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  // The horizon moves on: a week later, seven more days and one more week.
  tasks::run_recurrence_pass(db_path_, at("2025-03-08 10:00:00"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id IS NOT NULL"), std::to_string(97 + 14));
}

TEST_F(RecurrenceTest, OnlyTemplatesAreListedAndExpanded) {
  add_template("task-t", std::nullopt, "2025-01-06", "FREQ=DAILY");
  exec("INSERT INTO tasks (id, title, status, due_date, recurrence_rule, recurrence_parent_id) VALUES "
       "('task-i', 'i', 'Active', '2025-01-06', 'FREQ=DAILY', 'task-t'),"
       "('task-plain', 'p', 'Active', '2025-01-06', NULL, NULL)");
  auto listed = tasks::list_recurrence_templates(db_path_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"task-t"});
  EXPECT_TRUE(dates("task-i", "2025-03-01 00:00:00").empty());
  EXPECT_TRUE(dates("task-plain", "2025-03-01 00:00:00").empty());
  EXPECT_TRUE(tasks::mark_recurrence_maintained(db_path_));
  EXPECT_FALSE(tasks::mark_recurrence_maintained(db_path_));
}

}  // namespace
