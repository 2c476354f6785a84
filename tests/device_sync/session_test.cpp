/*
 * Checks how a sync run with one device is put together and when the scheduler starts one, with
 * fake phases in place of real transfers. The fixture installs the fakes through set_sync_phases;
 * sync_with_paired_device then calls documents, tasks and records in that order, joins their stats
 * into one JSON answer and stores each phase's result per device in the app settings. A run needs
 * a sync folder and a started node before it reaches a phase. The installed phases are shared by
 * the whole process, so the fixture puts the build's own back when a test ends. The due rule is
 * tested on plain numbers first, then through a live scheduler.
 */
#include "device_sync/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "db/core/connection.hpp"
#include "db/files/watch_roots.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/local_change.hpp"
#include "device_sync/node.hpp"
#include "device_sync/node_fixture.hpp"
#include "device_sync/status.hpp"
#include "support/test_support.hpp"
#include "util/mutex.hpp"

namespace {

using namespace device_sync;
using test_support::ScopedEnv;
using test_support::TempDir;
using util::Json;

// Phases that answer what the test sets and note who ran them.
struct FakePhases {
  // Each answer starts as a success with empty stats, so a test sets only the phases it is about.
  std::expected<SyncStats, std::string> documents = SyncStats{};
  std::expected<TaskSyncStats, std::string> tasks = TaskSyncStats{};
  std::expected<RecordsSyncStats, std::string> records = RecordsSyncStats{};
  std::chrono::milliseconds hold{0};  // how long each phase takes
  util::Mutex m;
  std::vector<std::string> ran GUARDED_BY(m);  // "<phase> <device>"
  // Atomic because run() can be entered from several threads at once, by an on-demand run and a
  // scheduled pass.
  std::atomic<int> in_flight{0}, most_in_flight{0};

  template <typename T>
  std::expected<T, std::string> run(const char* phase, const std::string& device, const std::expected<T, std::string>& answer) {
    const int now = ++in_flight;
    // Raises the peak without a lock. A failed exchange reloads seen, so the test is made again:
    // if a thread with now = 1 finds that another has stored 2, it stops and leaves the 2 in
    // place.
    for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
    }
    // The wait falls between the increment and the decrement of in_flight, so another phase that
    // starts during it pushes the peak to 2.
    std::this_thread::sleep_for(hold);
    {
      util::MutexLock lock(m);
      ran.push_back(std::string(phase) + " " + device);
    }
    --in_flight;
    return answer;
  }
  // The lambdas hold a pointer to this object, so it must outlive their installation. Only the
  // device id is passed on; the client, database and folder arguments go unused.
  SyncPhases install() {
    return SyncPhases{
        [this](const BlobsClient&, const std::string&, const std::string&, const std::string& d) {
          return run("documents", d, documents);
        },
        [this](const BlobsClient&, const std::string&, const std::string&, const std::string& d) {
          return run("tasks", d, tasks);
        },
        [this](const BlobsClient&, const std::string&, const std::string&, const std::string& d) {
          return run("records", d, records);
        }};
  }
  // Returns a copy made under the lock, so a test can read the list while phases on other threads
  // still append to it.
  std::vector<std::string> taken() {
    util::MutexLock lock(m);
    return ran;
  }
};

class SessionTest : public test_support::SyncNodeTest {
 protected:
  void SetUp() override {
    SyncNodeTest::SetUp();
    set_sync_phases(fake_.install());
  }
  // This body runs before fake_ is destroyed, so the phases pointing into it are replaced while it
  // still exists.
  ~SessionTest() override {
    stop_device_sync();
    set_sync_phases(this_build_phases());
  }
  // ASSERT_TRUE needs a function returning void, and a failure here leaves only this helper, not
  // the test that called it.
  void add_sync_folder() {
    std::filesystem::create_directories(dir_ / "vault");
    ASSERT_TRUE(db::add_watch_root(db_path_, (dir_ / "vault").string()));
  }
  // Keeps the order in which the answer lists its keys. The tests compare against lists that are
  // not alphabetical, so they rely on Json preserving insertion order.
  std::vector<std::string> keys(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& [k, _] : answer.items()) out.push_back(k);
    return out;
  }
  FakePhases fake_;
};

// What the documents phase adds to an answer. These keys stay at the front even when both later
// phases fail.
const std::vector<std::string> kDocumentKeys{"downloaded", "deleted", "unchanged", "conflicts", "conflict_backups", "failed"};

TEST_F(SessionTest, WithoutAFolderThatSyncsNothingRuns) {
  EXPECT_EQ(sync_with_paired_device(db_path_, "dev").error(), "no watch root configured yet");
  EXPECT_TRUE(fake_.taken().empty());
  // The outer value() shows that the read worked; the empty optional inside shows that a run
  // refused this early leaves no record.
  EXPECT_FALSE(db::get_app_setting(db_path_, status::kLastRunsSetting).value().has_value());
}

TEST_F(SessionTest, AnswerJoinsThePhasesInOrderAndLaterPhasesFailInside) {
  add_sync_folder();
  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  fake_.documents = [] {
    SyncStats s;
    s.downloaded = {"a.md"};
    return s;
  }();
  fake_.tasks = [] {
    TaskSyncStats t;
    t.tasks_inserted = {"t1", "t2"};
    t.conflicts = {"t3"};
    t.skipped_untitled = 4;  // not part of the answer
    return t;
  }();
  auto all = sync_with_paired_device(db_path_, "dev");
  ASSERT_TRUE(all.has_value()) << all.error();
  // Six keys from documents, six from tasks and twelve from records. The fake records phase
  // returned empty stats, so fields with nothing in them are listed as well.
  EXPECT_EQ(keys(*all),
            (std::vector<std::string>{"downloaded", "deleted", "unchanged", "conflicts", "conflict_backups", "failed",
                                      "tasks_inserted", "tasks_updated", "tasks_deleted", "task_conflicts",
                                      "task_conflict_backups", "outcomes_inserted", "facts_inserted", "facts_updated",
                                      "facts_deleted", "facts_status_changed", "fact_conflicts", "disputes_created",
                                      "postings_inserted", "postings_updated", "postings_deleted", "posting_conflicts",
                                      "provenance_updated", "conflict_details"}));
  // The task stats call this field conflicts, a key the documents phase already uses in the joined
  // answer, hence the task_ prefix.
  EXPECT_EQ(util::dump_json((*all)["task_conflicts"]), R"(["t3"])");
  EXPECT_EQ(fake_.taken(), (std::vector<std::string>{"documents dev", "tasks dev", "records dev"}));

  // Both later phases fail, yet the call still succeeds. The tasks error does not stop records
  // from running, as each error shows up under its own key.
  fake_.tasks = std::unexpected(std::string("failed to connect: gone"));
  fake_.records = std::unexpected(std::string("records payload too large"));
  auto partial = sync_with_paired_device(db_path_, "dev");
  ASSERT_TRUE(partial.has_value()) << partial.error();
  std::vector<std::string> expected = kDocumentKeys;
  // A failed phase adds one error key in place of all its counts, so this answer has 6 + 2 = 8
  // keys.
  expected.insert(expected.end(), {"task_sync_error", "records_sync_error"});
  EXPECT_EQ(keys(*partial), expected);
  EXPECT_EQ((*partial)["records_sync_error"], "records payload too large");
  const auto runs = util::parse_json(db::get_app_setting(db_path_, status::kLastRunsSetting)->value());
  EXPECT_EQ((*runs)["dev"]["tasks"]["error"], "failed to connect: gone");
  EXPECT_EQ((*runs)["dev"]["records"]["ok"], false);
}

TEST_F(SessionTest, AFailedDocumentPullEndsTheRunAndAMissingPhaseSaysSo) {
  add_sync_folder();
  // Without a running node no phase runs, and the document pull's record says why.
  EXPECT_EQ(sync_with_paired_device(db_path_, "dev").error(), kNotEnabledText);
  EXPECT_TRUE(fake_.taken().empty());
  EXPECT_EQ(util::parse_json(db::get_app_setting(db_path_, status::kLastRunsSetting)->value())
                ->at("dev")["documents"]["error"],
            kNotEnabledText);

  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  fake_.documents = std::unexpected(std::string("dev is not a currently-paired device"));
  EXPECT_EQ(sync_with_paired_device(db_path_, "dev").error(), "dev is not a currently-paired device");
  // The documents phase ran and failed, so it is noted; tasks and records were not started after
  // it.
  EXPECT_EQ(fake_.taken(), std::vector<std::string>{"documents dev"});
  const auto runs = util::parse_json(db::get_app_setting(db_path_, status::kLastRunsSetting)->value());
  EXPECT_EQ(util::dump_json((*runs)["dev"].items().begin().key()), R"("documents")");
  // A run that ends at documents writes no entry for the later phases, so neither of the two
  // failed runs so far has added one.
  EXPECT_EQ((*runs)["dev"].size(), 1u);

  // The node is still running, so the empty phase set is what stops this run, not the "not
  // enabled" check seen above.
  set_sync_phases({});
  EXPECT_EQ(sync_with_paired_device(db_path_, "dev").error(), kPhaseMissingText);
}

TEST_F(SessionTest, RunsWithOneDeviceTakeTurnsAndAPassSkipsRevokedDevices) {
  add_sync_folder();
  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  ASSERT_TRUE(db::upsert_paired_device(db_path_, "dev", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(db::upsert_paired_device(db_path_, "old", std::nullopt, std::nullopt, std::nullopt));
  // The unpaired device must not be visited by the pass. The six entries expected below, all for
  // "dev", confirm it.
  ASSERT_TRUE(db::unpair_device(db_path_, "old"));
  // At 40 ms a phase, a run lasts at least 120 ms, long enough for two runs started together to
  // overlap if nothing held one back.
  fake_.hold = std::chrono::milliseconds(40);
  // std::launch::async gives each run its own thread. A deferred task would only start at get(),
  // and the runs would then take turns whatever the code did.
  auto on_demand = std::async(std::launch::async, [&] { return sync_with_paired_device(db_path_, "dev"); });
  const auto node = running_blobs_client();
  ASSERT_TRUE(node.has_value()) << node.error();
  auto pass = std::async(std::launch::async, [&] { scheduler::run_scheduled_pass(db_path_, *node); });
  EXPECT_TRUE(on_demand.get().has_value());
  pass.get();
  EXPECT_EQ(fake_.most_in_flight, 1);
  const auto ran = fake_.taken();
  ASSERT_EQ(ran.size(), 6u);
  // One run's three phases, then the other's: never interleaved.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(ran[i], std::vector<std::string>({"documents dev", "tasks dev", "records dev"})[i % 3]);
}

TEST(SyncScheduler, APassIsDueAfterFiveMinutesOrAfterTenQuietSecondsOfANewerChange) {
  // The defaults make a pass due 300 s after the last one, or once a change newer than that pass
  // has been quiet for 10 s. With now 1110, pass 1000 and change 1100, only 110 s have gone by
  // since the pass, but 1110 - 1100 = 10, so it is due.
  const scheduler::Timing t;
  struct Case {
    std::int64_t now, pass, change;
    bool due;
  };
  const Case cases[] = {
      {1000, 0, 0, true},         // first check of a fresh process
      {1299, 1000, 0, false},     // 299 s: not yet
      {1300, 1000, 0, true},      // 300 s
      {1110, 1000, 1100, true},   // changed at +100, quiet 10 s
      {1109, 1000, 1100, false},  // quiet 9 s
      {1010, 1000, 1000, false},  // a change in the pass's own second is not newer
      {500, 1000, 400, false},    // clock set back
      {0, 0, 0, false},           // clock before 1970
  };
  for (const auto& c : cases) EXPECT_EQ(scheduler::pass_due(c.now, c.pass, c.change, t), c.due) << c.now << " " << c.pass << " " << c.change;
}

TEST_F(SessionTest, SchedulerPassesSoonAfterALocalChangeAndEndsWithItsNode) {
  add_sync_folder();
  ASSERT_TRUE(db::upsert_paired_device(db_path_, "dev", std::nullopt, std::nullopt, std::nullopt));
  // Checks every 50 ms with a quiet time of 1 s. The 300 s interval is far longer than the test,
  // so a second pass can only come from the noted change.
  scheduler::set_timing({std::chrono::milliseconds(50), 300, 1});
  // One device is paired, so each pass adds one "documents" entry and counting those counts
  // passes.
  const auto passes = [&] {
    std::size_t n = 0;
    for (const auto& r : fake_.taken()) n += r.starts_with("documents");
    return n;
  };
  // Polls for at most 200 x 25 ms = 5 s and returns the count it found, so a timeout shows up as a
  // wrong number in the caller's check.
  const auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 200 && passes() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return passes();
  };
  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  EXPECT_EQ(wait_for(1), 1u);  // the first check of a fresh process finds no pass yet
  // Nothing is due until a change newer than the pass has been quiet for a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(passes(), 1u);
  // The sleep above also puts this change in a later second than the pass; one in the pass's own
  // second would not count as newer.
  note_local_change();
  EXPECT_EQ(wait_for(2), 2u);

  // A stop and a start: the first scheduler ends and one runs on.
  stop_device_sync();
  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  // Polls for up to 2 s, because the stopped scheduler may still be winding down when the new one
  // starts and the count can briefly be 2.
  for (int i = 0; i < 100 && scheduler::live_schedulers() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(scheduler::live_schedulers(), 1u);
  stop_device_sync();
  for (int i = 0; i < 100 && scheduler::live_schedulers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(scheduler::live_schedulers(), 0u);
}

}  // namespace
