// Peer merge of facts between two real databases: pulls in both directions
// converge and keep every dispute.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "db/facts/fact_merge.hpp"
#include "db/facts/fact_proposals.hpp"
#include "db/facts/fact_review.hpp"
#include "db/facts/facts.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace {

using util::Json;
namespace facts = db::facts;

const std::string kDeviceA(64, 'a');
const std::string kDeviceB(64, 'b');

class FactMergeTest : public test_support::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::init_schema(a_));
    ASSERT_TRUE(db::init_schema(b_));
  }
  // Fact times have millisecond resolution; steps that must order apart wait.
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

  std::string propose(const std::string& db, const std::string& statement, const Json& extra = Json::object()) {
    Json args = {{"domain", "career"}, {"kind", "role"}, {"statement", statement},
                 {"sources", Json::array({{{"file", "cv.md"}}})}};
    args.update(extra);
    auto r = facts::propose_fact(db, args, "agent", std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    tick();
    return r ? (*r)["fact"]["id"].get<std::string>() : "";
  }
  // `to` merges what `from` holds.
  facts::FactMergeResult pull(const std::string& to, const std::string& to_id, const std::string& from,
                              const std::string& from_id) {
    auto rows = facts::fact_rows_for_sync(from);
    auto tombs = facts::load_fact_tombstones(from);
    EXPECT_TRUE(rows && tombs);
    auto r = facts::merge_peer_facts(to, from_id, to_id, *rows, *tombs);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    tick();
    return r ? *r : facts::FactMergeResult{};
  }
  std::vector<Json> snapshot(const std::string& db) {
    auto rows = facts::fact_rows_for_sync(db);
    EXPECT_TRUE(rows);
    std::vector<Json> out = rows ? *rows : std::vector<Json>{};
    std::sort(out.begin(), out.end(), [](const Json& x, const Json& y) { return x["id"] < y["id"]; });
    return out;
  }
  static std::size_t disputed_count(const std::vector<Json>& rows) {
    return std::count_if(rows.begin(), rows.end(), [](const Json& r) { return r["disputed"] == true; });
  }

  std::string a_ = (dir_ / "a.db").string();
  std::string b_ = (dir_ / "b.db").string();
};

TEST_F(FactMergeTest, PullsBothWaysConvergeAndKeepEveryDispute) {
  const std::string both_confirmed = propose(a_, "Lead at Acme");
  const std::string to_reject = propose(a_, "Intern at Initech");
  const std::string to_delete = propose(a_, "Temp at Globex");
  const std::string unconfirmed = propose(a_, "Contractor");
  const std::string disputed_by_proposal = propose(a_, "Started 2019");
  ASSERT_TRUE(facts::confirm_fact(a_, both_confirmed, nullptr, facts::kActorDesktop));
  tick();
  EXPECT_EQ(pull(b_, kDeviceB, a_, kDeviceA).facts_inserted, 5u);

  // B edits first, so A's later edits win the first merge on B, the device
  // with the larger id.
  const Json b_edit = {{"statement", "Staff engineer at Acme"}};
  ASSERT_TRUE(facts::edit_fact(b_, both_confirmed, &b_edit));
  ASSERT_TRUE(facts::delete_fact(b_, to_delete));
  const Json b_contract = {{"statement", "Contractor (B)"}};
  ASSERT_TRUE(facts::edit_fact(b_, unconfirmed, &b_contract));
  tick();
  const Json a_edit = {{"statement", "Lead engineer at Acme"}};
  ASSERT_TRUE(facts::edit_fact(a_, both_confirmed, &a_edit));
  ASSERT_TRUE(facts::set_fact_status(a_, to_reject, "rejected", facts::kActorDesktop));
  const Json a_contract = {{"statement", "Contractor (A)"}};
  ASSERT_TRUE(facts::edit_fact(a_, unconfirmed, &a_contract));
  propose(a_, "Started 2020", {{"conflicts_with", disputed_by_proposal}});
  tick();

  const auto first = pull(b_, kDeviceB, a_, kDeviceA);
  EXPECT_EQ(first.disputes_created, 1u);
  EXPECT_EQ(first.facts_status_changed, 1u);
  for (int round = 0; round < 2; ++round) {
    pull(a_, kDeviceA, b_, kDeviceB);
    pull(b_, kDeviceB, a_, kDeviceA);
  }
  const auto on_a = snapshot(a_), on_b = snapshot(b_);
  EXPECT_EQ(on_a, on_b);
  // Two disputes, two members each: the merge-made one over the confirmed
  // fact and the one an agent proposed.
  EXPECT_EQ(disputed_count(on_a), 4u);
  EXPECT_TRUE(std::none_of(on_a.begin(), on_a.end(), [&](const Json& r) { return r["id"] == to_delete; }));
  const auto later = pull(a_, kDeviceA, b_, kDeviceB);
  EXPECT_EQ(later.facts_updated + later.facts_inserted + later.disputes_created, 0u);
}

TEST_F(FactMergeTest, TombstonesAndRowsDecideByTime) {
  const std::string id = propose(a_, "Fact one");
  pull(b_, kDeviceB, a_, kDeviceA);
  // An older peer tombstone leaves the row and is not kept.
  auto r = facts::merge_peer_facts(b_, kDeviceA, kDeviceB, {},
                                   {{{"fact_id", id}, {"deleted_at", "2000-01-01 00:00:00"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->facts_deleted, 0u);
  EXPECT_EQ(facts::load_fact_tombstones(b_)->size(), 0u);
  // A tombstone for an unknown id is stored; a row older than it is ignored,
  // a newer one comes back.
  Json row = snapshot(a_)[0];
  row["id"] = "fact-x";
  row["updated_at"] = "2024-03-05 14:07:09";
  ASSERT_TRUE(facts::merge_peer_facts(b_, kDeviceA, kDeviceB, {}, {{{"fact_id", "fact-x"}, {"deleted_at", "2024-03-05T14:07:09.000Z"}}}));
  EXPECT_EQ(facts::merge_peer_facts(b_, kDeviceA, kDeviceB, {row}, {})->facts_inserted, 0u);
  row["updated_at"] = "2024-03-05T14:07:10Z";
  EXPECT_EQ(facts::merge_peer_facts(b_, kDeviceA, kDeviceB, {row}, {})->facts_inserted, 1u);
  EXPECT_EQ(facts::load_fact_tombstones(b_)->size(), 0u);
  // Equal times, differing unconfirmed content: the smaller device id wins on both sides.
  Json mine = snapshot(b_)[0], theirs = mine;
  theirs["statement"] = "Other";
  auto on_b = facts::merge_peer_facts(b_, kDeviceA, kDeviceB, {theirs}, {});
  EXPECT_EQ(on_b->facts_updated, 1u);
  EXPECT_EQ(on_b->conflict_details.at(0).differing, std::vector<std::string>{"statement"});
  EXPECT_EQ(on_b->conflict_details.at(0).winner, "peer");
  // A status outside the allowed ones ends the merge with the table's refusal.
  Json bad = theirs;
  bad["id"] = "fact-bad";
  bad["status"] = "weird";
  EXPECT_FALSE(facts::merge_peer_facts(b_, kDeviceA, kDeviceB, {bad}, {}));
}

TEST_F(FactMergeTest, OldTombstonesArePurged) {
  ASSERT_TRUE(facts::save_fact_tombstone(a_, "old", "2000-01-01T00:00:00.000Z"));
  ASSERT_TRUE(facts::save_fact_tombstone(a_, "new", facts::now_timestamp()));
  EXPECT_EQ(*facts::purge_fact_tombstones(a_), 1u);
  EXPECT_EQ(facts::load_fact_tombstones(a_)->size(), 1u);
}

}  // namespace
