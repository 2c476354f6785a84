// Task sync and records sync between two nodes in one process, each with its
// own encrypted database and sync folder, on loopback: pulls in both
// directions converge, the gate refuses an unpaired device, and an over-cap
// records answer is refused before it is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "db/core/connection.hpp"
#include "db/facts/fact_merge.hpp"
#include "db/facts/fact_proposals.hpp"
#include "db/facts/fact_review.hpp"
#include "db/facts/facts.hpp"
#include "db/postings/postings.hpp"
#include "db/postings/postings_sync.hpp"
#include "db/provenance/provenance.hpp"
#include "db/provenance/provenance_sync.hpp"
#include "db/schema.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "db/tasks/tasks.hpp"
#include "device_sync/endpoint.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/records_sync.hpp"
#include "device_sync/task_sync.hpp"
#include "support/sync_node.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace device_sync;
using test_support::ScopedEnv;
using test_support::TempDir;
using util::Json;

// A node serving task sync and records sync for its own sync folder.
struct Peer : test_support::SyncNode {
  // The base is built before root gets its value, so the vault path is worked out afresh for
  // setup() and again for the member. A peer named "a" under dir gets the node path dir/a and the
  // vault dir/a-vault, side by side.
  Peer(const TempDir& dir, const std::string& name)
      : SyncNode(dir / name, setup((dir / (name + "-vault")).string())), root((dir / (name + "-vault")).string()) {
    fs::create_directories(root);
  }
  std::vector<std::string> errors_seen(std::size_t expected) { return errors.seen(expected); }

  std::string root;

 private:
  // Static because it runs while the base's arguments are being evaluated, when no member of Peer
  // exists yet.
  static test_support::SyncNodeSetup setup(std::string root) {
    test_support::SyncNodeSetup s;
    // The lambda copies root, since the parameter is gone once setup() returns. The database path
    // comes from the node passed in at call time, as setup() is not told it.
    s.serve = [root](test_support::SyncHandlers& handlers, const test_support::SyncNode& node) {
      handlers[std::string(kTaskSyncProtocol)] = task_sync::task_sync_protocol(node.db_path);
      handlers[std::string(kRecordsSyncProtocol)] = records_sync::records_sync_protocol(node.db_path, root);
    };
    return s;
  }
};

// Takes the rows by value, so the caller's vector keeps its order. Comparing two vectors of rows
// is order-sensitive; sorting both by the same key makes only their content count.
std::vector<Json> sorted(std::vector<Json> rows, const char* key) {
  std::sort(rows.begin(), rows.end(), [key](const Json& a, const Json& b) { return a[key] < b[key]; });
  return rows;
}

class RecordSyncTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so idle connections are closed while dir_, which holds
  // the databases, still exists.
  ~RecordSyncTest() override { db::close_idle_connections(); }
  // Stored times have second (tasks) or millisecond (facts) resolution.
  static void tick(int ms = 1100) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  // Must stay above db_key_, whose initialiser uses this path; members are built in the order they
  // are declared.
  TempDir dir_;
  // An environment variable belongs to the whole process, so both peers of a test run under this
  // one key file setting.
  ScopedEnv db_key_{"VELMORANT_DB_KEY_FILE", (dir_ / "db.key").string()};
};

// Fills in the title alone and leaves the other fields at their defaults. It serves both for
// creating tasks and for the competing edits.
db::tasks::TaskFields titled(const std::string& title) {
  db::tasks::TaskFields f;
  f.title = title;
  return f;
}

// Seeds both nodes, lets B pull once, makes rival edits with A's the later, then pulls both ways
// until the stores can be compared row by row. The seeding order matters: B must hold A's records
// before the edits, or there would be no shared record to conflict over.
TEST_F(RecordSyncTest, TasksFactsPostingsAndProvenanceConvergeAfterPullsBothWays) {
  Peer a(dir_, "a"), b(dir_, "b");
  a.pair_with(b);
  b.pair_with(a);

  // Tasks: one from each side, one edited on both, one deleted on A after B
  // has it, and an outcome.
  auto shared = db::tasks::create_task(a.db_path, titled("Write cover letter"), std::nullopt, std::nullopt);
  ASSERT_TRUE(shared);
  // The id is used later to edit the same task on B, so the pull has to keep ids as they are and
  // not assign new ones.
  const std::string shared_id = (*shared)["id"];
  auto doomed = db::tasks::create_task(a.db_path, titled("Old errand"), std::nullopt, std::nullopt);
  ASSERT_TRUE(doomed);
  const std::string doomed_id = (*doomed)["id"];
  ASSERT_TRUE(db::tasks::create_task(b.db_path, titled("Call recruiter"), std::nullopt, std::nullopt));
  ASSERT_TRUE(db::tasks::record_outcome(a.db_path, shared_id, "milestone", "Draft done", std::nullopt, "2025-03-14",
                                        std::nullopt, std::nullopt));

  // Facts: a confirmed fact that both sides then edit (a dispute).
  auto fact = db::facts::propose_fact(a.db_path, {{"domain", "career"}, {"kind", "role"}, {"statement", "Lead at Acme"},
                                                  {"sources", Json::array({{{"file", "cv.md"}}})}},
                                      "agent", std::nullopt);
  ASSERT_TRUE(fact);
  const std::string fact_id = (*fact)["fact"]["id"];
  ASSERT_TRUE(db::facts::confirm_fact(a.db_path, fact_id, nullptr, db::facts::kActorDesktop));

  // Postings with a document in the vault, and provenance marks.
  auto posting = db::postings::create_job_posting(
      a.db_path, {{"company", "Acme"}, {"title", "Engineer"}, {"posting_text", "Build things"}}, "agent");
  ASSERT_TRUE(posting);
  const std::string posting_id = (*posting)["posting"]["id"];
  ASSERT_TRUE(db::postings::link_document(a.db_path, posting_id, a.root + "/letters/acme.md", "cover_letter", "x"));
  ASSERT_TRUE(db::set_document_provenance(a.db_path, a.root + "/letters/acme.md", "derived", "agent"));
  // This mark is for another path and exists only on B, so it has to travel in the opposite
  // direction to A's mark.
  ASSERT_TRUE(db::set_document_provenance(b.db_path, b.root + "/cv.md", "source", "user"));

  // The pulling side passes its own endpoint, database and vault; the last argument names the
  // device it reads from. Here the data moves from A to B.
  auto first = task_sync::pull_tasks(*b.endpoint, b.db_path, b.root, a.id());
  ASSERT_TRUE(first) << first.error();
  // Counts what A had and B lacked: the cover letter and the errand. B's own "Call recruiter" is
  // not part of it.
  EXPECT_EQ(first->tasks_inserted.size(), 2u);
  EXPECT_EQ(first->outcomes_inserted, 1u);
  auto records = records_sync::pull_records(*b.endpoint, b.db_path, b.root, a.id());
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(records->facts_inserted, 1u);
  EXPECT_EQ(records->postings_inserted, 1u);
  EXPECT_EQ(records->provenance_updated, 1u);

  // Both sides change things; A's edits come later.
  tick();
  // B edits first and A edits after another tick. The 1.1 s pause is longer than the one-second
  // resolution of task times, so A's stamp falls in a later second and the winner is not left to a
  // tie.
  ASSERT_TRUE(db::tasks::update_task(b.db_path, shared_id, titled("Write cover letter (B)")));
  const Json b_edit = {{"statement", "Staff engineer at Acme"}};
  ASSERT_TRUE(db::facts::edit_fact(b.db_path, fact_id, &b_edit));
  tick();
  ASSERT_TRUE(db::tasks::update_task(a.db_path, shared_id, titled("Write cover letter (A)")));
  // B already holds this task, so a row merely absent from A's answer would not show that it was
  // deleted. The tombstone checked further down is what carries that.
  ASSERT_TRUE(db::tasks::delete_task(a.db_path, doomed_id, false));
  const Json a_edit = {{"statement", "Lead engineer at Acme"}};
  ASSERT_TRUE(db::facts::edit_fact(a.db_path, fact_id, &a_edit));
  // Only A touches the posting, so B should report a plain update with no rival edit to settle.
  ASSERT_TRUE(db::postings::update_job_posting(a.db_path, posting_id, {{"notes", "Applied online"}}));
  tick();

  // After the first round each side has taken in the other's state, including whatever B's merge
  // produced. The second round repeats the pulls over data already exchanged, so the comparisons
  // below also catch repeats that would duplicate or undo something.
  for (int round = 0; round < 2; ++round) {
    // Each pair is the puller, then its source. B goes first because the checks inside the loop
    // rely on B still holding its older edit when A's version arrives.
    for (auto [to, from] : {std::pair{&b, &a}, std::pair{&a, &b}}) {
      auto tasks = task_sync::pull_tasks(*to->endpoint, to->db_path, to->root, from->id());
      ASSERT_TRUE(tasks) << tasks.error();
      auto recs = records_sync::pull_records(*to->endpoint, to->db_path, to->root, from->id());
      ASSERT_TRUE(recs) << recs.error();
      if (round == 0 && to == &b) {
        // B held the older edit: it is replaced and kept as a conflict file
        // tagged with B's own id; the deletion travelled.
        EXPECT_EQ(tasks->conflicts, std::vector<std::string>{shared_id});
        // Deletions are reported by title, while the conflicts above are reported by task id.
        EXPECT_EQ(tasks->tasks_deleted, std::vector<std::string>{"Old errand"});
        ASSERT_EQ(tasks->conflict_backups.size(), 1u);
        EXPECT_NE(tasks->conflict_backups[0].find("tasks/"), std::string::npos);
        EXPECT_NE(tasks->conflict_backups[0].find(".conflict-" + b.id().substr(0, 10) + ".md"), std::string::npos);
        EXPECT_TRUE(fs::exists(tasks->conflict_backups[0]));
        EXPECT_EQ(recs->disputes_created, 1u);
        EXPECT_EQ(recs->postings_updated, 1u);
      }
    }
  }

  auto tasks_a = db::tasks::list_all_tasks(a.db_path), tasks_b = db::tasks::list_all_tasks(b.db_path);
  ASSERT_TRUE(tasks_a && tasks_b);
  // created_at stays each device's own; everything else agrees.
  auto without_created = [](std::vector<Json> rows) {
    for (auto& r : rows) r.erase("created_at");
    return sorted(std::move(rows), "id");
  };
  EXPECT_EQ(without_created(*tasks_a), without_created(*tasks_b));
  // Three tasks were created across the two nodes and one was deleted, which leaves two.
  EXPECT_EQ(tasks_a->size(), 2u);
  EXPECT_EQ(db::tasks::get_task(b.db_path, shared_id)->at("title"), "Write cover letter (A)");
  // B has pulled this outcome's source three times by now, so a count of one shows that repeated
  // pulls do not add copies.
  EXPECT_EQ(db::tasks::list_all_outcomes(b.db_path)->size(), 1u);
  auto tombs_b = db::tasks::list_task_tombstones(b.db_path);
  ASSERT_EQ(tombs_b->size(), 1u);
  EXPECT_EQ((*tombs_b)[0]["task_id"], doomed_id);

  auto facts_a = db::facts::fact_rows_for_sync(a.db_path), facts_b = db::facts::fact_rows_for_sync(b.db_path);
  EXPECT_EQ(sorted(*facts_a, "id"), sorted(*facts_b, "id"));
  EXPECT_EQ(facts_a->size(), 2u);  // the winner and the losing copy, in one dispute

  // The export is a pair: the posting rows first, then the rows for linked documents.
  auto postings_a = db::postings::export_for_sync(a.db_path, a.root);
  auto postings_b = db::postings::export_for_sync(b.db_path, b.root);
  ASSERT_TRUE(postings_a && postings_b);
  // A peer's times are stored in the store's normalised form.
  const auto normalised = [](const std::vector<Json>& rows) {
    std::vector<Json> out;
    for (const auto& r : rows) out.push_back(db::facts::normalize_record_timestamps(r));
    return out;
  };
  EXPECT_EQ(normalised(postings_a->first), normalised(postings_b->first));
  EXPECT_EQ(postings_a->second, postings_b->second);
  ASSERT_EQ(postings_b->second.size(), 1u);
  // The link was made with a path under A's vault, yet B gives the same relative path under its
  // own, so the two exports can match although the roots differ.
  EXPECT_EQ(postings_b->second[0]["relative_path"], "letters/acme.md");
  EXPECT_EQ(postings_b->first[0]["notes"], "Applied online");

  auto prov_a = db::list_document_provenance(a.db_path, a.root);
  auto prov_b = db::list_document_provenance(b.db_path, b.root);
  ASSERT_TRUE(prov_a && prov_b);
  EXPECT_EQ(*prov_a, *prov_b);
  // One mark from each side: letters/acme.md from A and cv.md from B.
  EXPECT_EQ(prov_a->size(), 2u);

  // A settled pair has nothing left to move.
  auto settled = records_sync::pull_records(*a.endpoint, a.db_path, a.root, b.id());
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->facts_inserted + settled->facts_updated + settled->postings_updated +
                settled->provenance_updated + settled->disputes_created,
            0u);
}

TEST_F(RecordSyncTest, AnUnpairedDeviceIsRefusedBeforeAnyByteAndAnOverCapAnswerIsNeverWritten) {
  Peer a(dir_, "a"), b(dir_, "b");
  // B knows A, but A does not know B.
  b.pair_with(a);
  // B's own pairing lets it make the request; the refusal comes from A, which has no record of B.
  // B notices while waiting for the answer's length, and the error text joins that step with A's
  // reason and close code 1.
  auto tasks = task_sync::pull_tasks(*b.endpoint, b.db_path, b.root, a.id());
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error(), "reading task-sync length: connection closed by peer: not a paired device (code 1)");
  auto records = records_sync::pull_records(*b.endpoint, b.db_path, b.root, a.id());
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error(), "reading records-sync length: connection closed by peer: not a paired device (code 1)");
  // A logs one line for each refused request, in the order of B's two pulls.
  EXPECT_EQ(a.errors_seen(2), (std::vector<std::string>{"rejected task-sync request from unpaired device " + b.id(),
                                                         "rejected records-sync request from unpaired device " + b.id()}));

  // Over the cap: one posting whose text alone passes 16 MiB.
  a.pair_with(b);
  {
    // The inner scope releases the statement and the connection before B's pull makes A read the
    // same database.
    auto conn = db::open_connection(a.db_path);
    ASSERT_TRUE(conn);
    auto stmt = conn->prepare(
        "INSERT INTO job_postings (id, company, title, posting_text, status, created_at, updated_at) VALUES "
        "('big', 'Acme', 'Huge', ?, 'saved', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')");
    ASSERT_TRUE(stmt);
    // 16 x 1024 x 1024 = 16,777,216 characters, as many bytes as the cap itself. The row's other
    // fields and the JSON around them take the answer over it.
    ASSERT_TRUE(stmt->bind(1, std::string(16'777'216, 'x')));
    ASSERT_TRUE(stmt->run());
  }
  auto pulled = records_sync::pull_records(*b.endpoint, b.db_path, b.root, a.id());
  ASSERT_FALSE(pulled);
  // Code 2 sets this refusal apart from the unpaired one, code 1. Both reach B before any length
  // has been read.
  EXPECT_EQ(pulled.error(), "reading records-sync length: connection closed by peer: records payload too large (code 2)");
  // The log keeps the two earlier refusals, so the size error is the third entry, at index 2.
  const auto errors = a.errors_seen(3);
  ASSERT_EQ(errors.size(), 3u);
  // Only the leading digits are matched, because the exact size depends on the rest of the row. Up
  // to 783 bytes on top of 16,777,216 still reads as 16777 followed by three digits.
  EXPECT_TRUE(errors[2].starts_with("records-sync payload exceeds the 16777216-byte cap (announced 16777")) << errors[2];
  EXPECT_TRUE(db::postings::export_for_sync(b.db_path, b.root)->first.empty());
}

}  // namespace
