// The postings merge on a real encrypted database: ties go to the smaller
// device id on both sides, tombstones decide by time, and a peer's document
// path never lands outside the vault.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/postings/postings_sync.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace {

using util::Json;
namespace postings = db::postings;

const std::string kSmall(64, 'a');
const std::string kLarge(64, 'b');

Json posting(const std::string& id, const std::string& notes, const std::string& updated_at) {
  return {{"id", id},         {"company", "Acme"}, {"title", "Engineer"}, {"url", nullptr},
          {"posting_text", "Build"}, {"status", "saved"}, {"notes", notes},     {"created_by", "agent"},
          {"created_at", "2025-03-01T09:00:00.000Z"}, {"updated_at", updated_at}, {"applied_at", nullptr}};
}

class PostingsSyncTest : public test_support::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::init_schema(db_path_));
    std::filesystem::create_directories(root_);
  }
  postings::PostingsMergeStats merge(const std::string& own, const std::string& peer, const std::vector<Json>& rows,
                                     const std::vector<Json>& documents = {}, const std::vector<Json>& tombstones = {}) {
    auto r = postings::merge_remote_postings(db_path_, root_, peer, own, rows, documents, tombstones);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? *r : postings::PostingsMergeStats{};
  }
  std::string notes_of(const std::string& id) {
    return scalar("SELECT COALESCE(notes, '-') FROM job_postings WHERE id = '" + id + "'");
  }
  std::string root_ = (dir_ / "vault").string();
};

TEST_F(PostingsSyncTest, TiesGoToTheSmallerDeviceIdAndTimesCompareNormalised) {
  ASSERT_TRUE(postings::apply_remote_posting(db_path_, root_, posting("p", "mine", "2025-03-01T09:30:12.000Z"), {}));
  // Only the timestamp's form differs: nothing happens.
  auto same = merge(kLarge, kSmall, {posting("p", "mine", "2025-03-01 09:30:12")});
  EXPECT_EQ(same.posting_conflicts + same.postings_updated, 0u);
  // Same time, other notes: this device has the larger id, so the peer wins.
  auto peer_wins = merge(kLarge, kSmall, {posting("p", "theirs", "2025-03-01T09:30:12.000Z")});
  EXPECT_EQ(peer_wins.postings_updated, 1u);
  ASSERT_EQ(peer_wins.conflict_details.size(), 1u);
  EXPECT_EQ(util::dump_json(util::Json(peer_wins.conflict_details[0])),
            R"({"kind":"posting","id":"p","differing":["notes"],"winner":"peer","applied":true})");
  EXPECT_EQ(notes_of("p"), "theirs");
  // The device with the smaller id keeps its own version at a tie, and a
  // newer local version always stays; both still count the conflict.
  auto keeps = merge(kSmall, kLarge, {posting("p", "other", "2025-03-01T09:30:12.000Z")});
  EXPECT_EQ(keeps.posting_conflicts, 1u);
  EXPECT_EQ(keeps.conflict_details[0].winner, "this device");
  EXPECT_EQ(notes_of("p"), "theirs");
  std::vector<Json> eleven;
  for (int i = 0; i < 11; ++i) {
    const std::string id = "q" + std::to_string(i);
    ASSERT_TRUE(postings::apply_remote_posting(db_path_, root_, posting(id, "mine", "2025-03-05T00:00:00.000Z"), {}));
    eleven.push_back(posting(id, "old", "2025-03-01T00:00:00.000Z"));
  }
  auto many = merge(kLarge, kSmall, eleven);
  EXPECT_EQ(many.posting_conflicts, 11u);
  EXPECT_EQ(many.conflict_details.size(), 10u);
  EXPECT_EQ(many.postings_updated, 0u);
}

TEST_F(PostingsSyncTest, TombstonesAndDocumentPaths) {
  // A posting with documents: the unsafe paths are dropped, the posting kept.
  const Json doc = {{"posting_id", "p"}, {"relative_path", "letters/acme.md"}, {"doc_type", "cover_letter"},
                    {"fact_refs", {"f1"}}, {"linked_at", "2025-03-01T09:00:00.000Z"}};
  Json escape = doc, absolute = doc;
  escape["relative_path"] = "../outside.md";
  absolute["relative_path"] = "/etc/passwd";
  auto inserted = merge(kLarge, kSmall, {posting("p", "n", "2025-03-01T09:00:00.000Z")}, {doc, escape, absolute});
  EXPECT_EQ(inserted.postings_inserted, 1u);
  auto exported = postings::export_for_sync(db_path_, root_);
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->second.size(), 1u);
  EXPECT_EQ(util::dump_json(exported->second[0]),
            R"({"posting_id":"p","relative_path":"letters/acme.md","doc_type":"cover_letter","fact_refs":["f1"],)"
            R"("linked_at":"2025-03-01T09:00:00.000Z"})");

  // An older tombstone leaves the posting and records nothing; a later one
  // deletes it with its links and keeps the peer's time.
  merge(kLarge, kSmall, {}, {}, {{{"posting_id", "p"}, {"deleted_at", "2025-02-01T00:00:00.000Z"}}});
  EXPECT_EQ(notes_of("p"), "n");
  EXPECT_TRUE(postings::list_tombstones(db_path_)->empty());
  auto deleted = merge(kLarge, kSmall, {}, {}, {{{"posting_id", "p"}, {"deleted_at", "2025-03-02 00:00:00"}}});
  EXPECT_EQ(deleted.postings_deleted, 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM posting_documents"), "0");
  EXPECT_EQ(scalar("SELECT deleted_at FROM posting_tombstones WHERE posting_id = 'p'"), "2025-03-02T00:00:00.000Z");
  // A copy as old as the deletion stays deleted; a millisecond later returns.
  EXPECT_EQ(merge(kLarge, kSmall, {posting("p", "n", "2025-03-02T00:00:00.000Z")}).postings_inserted, 0u);
  EXPECT_EQ(merge(kLarge, kSmall, {posting("p", "back", "2025-03-02T00:00:00.001Z")}).postings_inserted, 1u);
  EXPECT_EQ(notes_of("p"), "back");
  EXPECT_TRUE(postings::list_tombstones(db_path_)->empty());
}

}  // namespace
