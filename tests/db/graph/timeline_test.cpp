/*
 * Exercises writing and listing timeline events on the test database at db_path_. Events come
 * either from db::add_timeline_event, which makes its own id and time, or from direct SQL where a
 * test needs fixed ids, times or odd metadata. They are read back by raw queries and by
 * db::list_timeline_events, whose result pairs the page of JSON events with the total number of
 * stored events.
 */
#include "db/graph/timeline.hpp"

#include <gtest/gtest.h>

#include "support/graph_test_support.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

class TimelineTest : public test_support::GraphTest {
 protected:
  // Goes round add_timeline_event so that a test can choose the id, the time and metadata that is
  // not valid JSON. The bind order follows the SQL columns, not the parameters: content and
  // metadata come before created_at.
  void insert_event(const std::string& id, const std::string& created_at, std::optional<std::string> content,
                    std::optional<std::string> metadata = std::nullopt) {
    auto conn = open();
    auto stmt = conn.prepare(
        "INSERT INTO timeline_events (event_id, entity_id, event_type, content, metadata, created_at) VALUES (?, "
        "'profile-default', 'Note', ?, ?, ?)");
    // A failed ASSERT leaves only this helper; the calling test runs on and then fails on its own
    // checks.
    ASSERT_TRUE(stmt && stmt->bind_all(id, content, metadata, created_at) && stmt->run()) << conn.error_message();
  }
};

TEST_F(TimelineTest, AddStoresTheEventWithAgentOnlyWhenNotBlank) {
  auto with_agent = db::add_timeline_event(db_path_, "Daily_Log", "Met the team", std::string(" claude "));
  ASSERT_TRUE(with_agent.has_value()) << db::db_error_message(with_agent.error());
  EXPECT_EQ(with_agent->event_id.size(), 36u);
  EXPECT_EQ(with_agent->created_at.size(), 19u);
  auto blank_agent = db::add_timeline_event(db_path_, "File_Added", "Indexed a.md (1 chunk)", std::string("  "));
  ASSERT_TRUE(blank_agent.has_value());
  EXPECT_EQ(scalar("SELECT metadata FROM timeline_events WHERE event_id = '" + with_agent->event_id + "'"),
            R"({"agent":" claude "})");
  // NULL joined to text gives NULL in SQL, so COALESCE is needed to tell a missing agent from a
  // missing row.
  EXPECT_EQ(scalar("SELECT COALESCE(metadata, 'NULL') || entity_id FROM timeline_events WHERE event_id = '" +
                   blank_agent->event_id + "'"),
            "NULLprofile-default");

  auto listed = db::list_timeline_events(db_path_, 10, 0);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->second, 2u);
  for (const auto& event : listed->first) {
    // Compares two booleans: the agent key must be present on the Daily_Log event and absent on
    // the other one.
    EXPECT_EQ(event.contains("agent"), event["type"] == "Daily_Log") << event.dump();
  }

  // The table's own CHECK constraint refuses this type, and the count below shows that no row was
  // left behind.
  auto refused = db::add_timeline_event(db_path_, "Meeting", "x", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, db::DbError::Kind::Query);
  EXPECT_NE(refused.error().detail.find("CHECK constraint failed"), std::string::npos) << refused.error().detail;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_events"), "2");
}

TEST_F(TimelineTest, ListsNewestFirstWithCutContentAndPaging) {
  const std::string long_ascii(501, 'a');
  const std::string exact(500, 'b');
  const std::string multibyte = std::string(499, 'c') + "é" + "tail";  // byte 500 falls inside é
  insert_event("e-5", "2025-01-05 10:00:00", long_ascii, R"({"agent":"codex"})");
  insert_event("e-4", "2025-01-04 10:00:00", exact, "not json");
  insert_event("e-3b", "2025-01-03 10:00:00", multibyte, R"({"agent":7})");
  insert_event("e-3a", "2025-01-03 10:00:00", std::nullopt);

  auto page = db::list_timeline_events(db_path_, 10, 0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->first.size(), 4u);
  EXPECT_EQ(page->second, 4u);
  const auto& e = page->first;
  EXPECT_EQ(e[0]["content"], std::string(500, 'a') + "...");
  EXPECT_EQ(e[0]["content_truncated"], true);
  EXPECT_EQ(e[0]["agent"], "codex");
  EXPECT_EQ(e[1]["content"], exact);
  EXPECT_FALSE(e[1].contains("content_truncated"));
  EXPECT_FALSE(e[1].contains("agent"));
  EXPECT_EQ(util::dump_json(e[2]),  // same second: ascending ids
            R"({"id":"e-3a","entity_id":"profile-default","type":"Note","timestamp":"2025-01-03 10:00:00"})");
  // A cut at 500 bytes would split the two-byte é, so the cut moves back to 499 bytes before the
  // dots are added.
  EXPECT_EQ(e[3]["content"], std::string(499, 'c') + "...");
  EXPECT_FALSE(e[3].contains("agent"));

  // An offset past the end gives an empty page, but the total still counts the four stored events.
  auto past = db::list_timeline_events(db_path_, 10, 9);
  EXPECT_TRUE(past->first.empty());
  EXPECT_EQ(past->second, 4u);
  auto second = db::list_timeline_events(db_path_, 1, 1);
  EXPECT_EQ(second->first.at(0)["id"], "e-4");
  // A negative limit and offset are accepted and give the full list.
  EXPECT_EQ(db::list_timeline_events(db_path_, -1, -5)->first.size(), 4u);
}

}  // namespace
