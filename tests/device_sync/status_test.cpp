/*
 * Checks how sync runs are logged per device and how that log feeds the status report. The
 * record_*_run functions store each outcome as JSON under one app setting, keyed by device and
 * then by section, and the tests read it back through the fixture or through get_sync_status. The
 * report tests build up state in one database: watch roots and devices first, then the enabled
 * setting, the started node, recorded runs and finally retirement. Each step relies on the ones
 * before it, so their order matters.
 */
#include "device_sync/status.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/core/connection.hpp"
#include "db/files/watch_roots.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/node.hpp"
#include "device_sync/node_fixture.hpp"
#include "support/test_support.hpp"
#include "update_check/retirement.hpp"

namespace {

using namespace device_sync;
using namespace device_sync::status;
using test_support::ScopedEnv;
using test_support::TempDir;
using util::Json;

class RunLogTest : public test_support::SyncNodeTest {
 protected:
  // Both the lookup and the parse are dereferenced unchecked, so call this only once the setting
  // holds parseable JSON.
  Json runs() { return *util::parse_json(db::get_app_setting(db_path_, kLastRunsSetting)->value()); }
  // The record without its time, which only has to be UTC with "+00:00".
  Json record(const std::string& device, const std::string& section) {
    Json r = runs()[device][section];
    EXPECT_TRUE(r["at"].get<std::string>().ends_with("+00:00")) << r["at"];
    // Dropping the one value that varies between runs lets callers compare the whole dumped record
    // exactly.
    r.erase("at");
    return r;
  }
};

TEST(RunLogText, CutsTheDialDiagnosticAndHidesTheSyncFolderInEitherSeparator) {
  // Each case is text, sync folder, expected result. The folder D:\Vault also matches D:/Vault,
  // but only the folder itself is replaced: the separators after it stay as they were. An empty
  // folder hides nothing.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"failed to connect: refused [dialed relay=none direct=[1.2.3.4:5]; endpoint's view of peer: none]", "/v",
       "failed to connect: refused"},
      {"D:/Vault/notes/a.md: locked", "D:\\Vault", "<vault>/notes/a.md: locked"},
      {"D:\\Vault\\notes\\a.md: locked", "D:\\Vault", "<vault>\\notes\\a.md: locked"},
      {"/home/ana/vault/x.md and /home/ana/vault/y.md", "/home/ana/vault", "<vault>/x.md and <vault>/y.md"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const auto& [text, root, expected] : cases) EXPECT_EQ(redact_vault_path(text, root), expected) << text;
}

TEST_F(RunLogTest, EachPhaseKeepsItsLastRunPerDevice) {
  SyncStats pulled;
  pulled.downloaded = {"a.md", "b.md"};
  pulled.unchanged = 7;
  // 25 failures pass the 20 the log lists, so failed_count must still say 25 while the list stops
  // at f19.
  for (int i = 0; i < 25; ++i) pulled.failed.push_back("/v/f" + std::to_string(i) + ".md: locked");
  record_documents_run(db_path_, "/v", "dev1", pulled);
  Json documents = record("dev1", "documents");
  EXPECT_EQ(documents["ok"], false);
  EXPECT_TRUE(documents["error"].is_null());
  EXPECT_EQ(documents["failed_count"], 25);
  ASSERT_EQ(documents["failed"].size(), 20u);
  EXPECT_EQ(documents["failed"][0], "<vault>/f0.md: locked");
  // Comparing the dumped text as a prefix pins the key order as well as the values, and stops
  // before the long list of failures.
  EXPECT_TRUE(util::dump_json(documents).starts_with(
      R"({"ok":false,"error":null,"downloaded":2,"deleted":0,"unchanged":7,"conflicts":0,"failed_count":25,"failed":[)"))
      << documents;

  // A run that failed outright stores just ok and error, with no counts.
  record_task_run(db_path_, "/v", "dev1",
                  std::unexpected(std::string("failed to connect: x [dialed relay=none direct=[]; endpoint's view of peer: none]")));
  EXPECT_EQ(util::dump_json(record("dev1", "tasks")), R"({"ok":false,"error":"failed to connect: x"})");
  TaskSyncStats tasks;
  tasks.tasks_inserted = {"t1", "t2"};
  tasks.conflicts = {"t3"};
  tasks.skipped_untitled = 1;
  // This replaces the failed record as a whole, so error is null again. One conflict does not make
  // the run a failure: ok is true.
  record_task_run(db_path_, "/v", "dev1", tasks);
  EXPECT_EQ(util::dump_json(record("dev1", "tasks")),
            R"({"ok":true,"error":null,"inserted":2,"updated":0,"deleted":0,"conflicts":1,"skipped_untitled":1,)"
            R"("folded_duplicate_occurrences":0})");

  // The log adds up the kinds of change: 2 facts inserted and 1 deleted give facts_changed 3, and
  // 1 fact conflict plus 0 posting conflicts give conflicts 1.
  RecordsSyncStats records;
  records.facts_inserted = 2;
  records.facts_deleted = 1;
  records.facts_status_changed = 5;  // not recorded
  records.postings_updated = 3;
  records.fact_conflicts = 1;
  records.conflict_details = {db::SyncConflict{"fact", "f1", {"value"}, "peer", true}};
  record_records_run(db_path_, "/v", "dev2", records);
  EXPECT_EQ(util::dump_json(record("dev2", "records")),
            R"({"ok":true,"error":null,"facts_changed":3,"postings_changed":3,"conflicts":1,"fact_conflicts":1,)"
            R"("posting_conflicts":0,"conflict_details":[{"kind":"fact","id":"f1","differing":["value"],"winner":"peer","applied":true}]})");

  // Devices and sections keep the order they were first stored in.
  std::vector<std::string> order;
  // Kept in a named variable because items() refers to the object it walks, which must outlive the
  // loop.
  const Json all = runs();
  for (const auto& [device, entry] : all.items())
    for (const auto& [section, _] : entry.items()) order.push_back(device + "/" + section);
  // The second task run for dev1 replaced its section in place, so tasks appears once and still
  // follows documents.
  EXPECT_EQ(order, (std::vector<std::string>{"dev1/documents", "dev1/tasks", "dev2/records"}));
}

TEST_F(RunLogTest, AnUnreadableLogStartsAgainAndAForeignDeviceEntryIsLeftAlone) {
  ASSERT_TRUE(db::set_app_setting(db_path_, kLastRunsSetting, "{not json"));
  record_task_run(db_path_, "/v", "dev1", TaskSyncStats{});
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()["dev1"]["tasks"]["ok"], true);

  // This log parses, but the entry for dev1 is an array instead of an object. The new run is
  // dropped and the stored value stays as it was.
  ASSERT_TRUE(db::set_app_setting(db_path_, kLastRunsSetting, R"({"dev1":[1,2]})"));
  record_task_run(db_path_, "/v", "dev1", TaskSyncStats{});
  EXPECT_EQ(util::dump_json(runs()), R"({"dev1":[1,2]})");
}

TEST_F(RunLogTest, StatusReportNamesStateDevicesProblemsAndFolders) {
  // Longer than the report shows: the 64 characters come back as the first 8, while the id "short"
  // comes back whole.
  const std::string long_id(64, 'a');
  auto report = [&] {
    auto r = get_sync_status(db_path_);
    EXPECT_TRUE(r.has_value()) << r.error();
    // The empty object lets the test go on after a failed report, which the expectation above has
    // already recorded.
    return r.value_or(Json::object());
  };
  Json r = report();
  EXPECT_EQ(r["state"], "off");
  EXPECT_EQ(r["summary"], "Device sync is off and no devices are paired.");
  EXPECT_TRUE(r["synced_root"].is_null());
  EXPECT_EQ(r["unsynced_roots"], Json::array());

  std::filesystem::create_directories(dir_ / "vault" / "notes");
  std::filesystem::create_directories(dir_ / "other");
  // Added with a trailing slash and no label, yet the report must give "notes" as both label and
  // folder.
  ASSERT_TRUE(db::add_watch_root(db_path_, (dir_ / "vault" / "notes").string() + "/"));
  ASSERT_TRUE(db::add_watch_root(db_path_, (dir_ / "other").string(), "Other"));
  ASSERT_TRUE(db::upsert_paired_device(db_path_, long_id, "laptop", std::nullopt, std::nullopt));
  ASSERT_TRUE(db::upsert_paired_device(db_path_, "short", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(db::upsert_paired_device(db_path_, "gone", std::nullopt, std::nullopt, std::nullopt));
  // An unpaired device moves to revoked_devices and leaves both the device list and the count in
  // the summary.
  ASSERT_TRUE(db::unpair_device(db_path_, "gone"));
  r = report();
  EXPECT_EQ(r["summary"], "Device sync is off (2 paired device(s)).");
  EXPECT_EQ(r["revoked_devices"], 1);
  ASSERT_EQ(r["devices"].size(), 2u);
  // A set, so the test does not depend on the order in which devices are listed.
  std::set<std::string> shown;
  for (const auto& d : r["devices"]) {
    shown.insert(d["device"].get<std::string>());
    EXPECT_EQ(d["last_runs"], Json::object());
    EXPECT_EQ(d["has_problem"], false);
  }
  EXPECT_EQ(shown, (std::set<std::string>{"aaaaaaaa", "short"}));
  EXPECT_EQ(util::dump_json(r["synced_root"]), R"({"label":"notes","folder":"notes"})");
  EXPECT_EQ(util::dump_json(r["unsynced_roots"]), R"([{"label":"Other","folder":"other","enabled":true,"missing":false}])");

  ASSERT_TRUE(db::set_device_sync_enabled(db_path_, true));
  // The setting alone is not enough for "on": the node has not been started yet.
  EXPECT_EQ(report()["summary"], "Device sync is switched on in settings but is not running right now.");

  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  // No run has been recorded at this point, and a device without runs counts as having no problem.
  EXPECT_EQ(report()["summary"], "Device sync is on with 2 paired device(s); the last runs succeeded.");
  // A pull that only skipped files is a problem all the same.
  record_documents_run(db_path_, "/v", long_id, [] {
    SyncStats s;
    s.failed = {"a.md: locked"};
    return s;
  }());
  // The task run succeeds, but one section with a problem is enough to mark the device and the
  // whole report.
  record_task_run(db_path_, "/v", long_id, TaskSyncStats{});
  r = report();
  EXPECT_EQ(r["state"], "on");
  EXPECT_EQ(r["any_problem"], true);
  EXPECT_EQ(r["summary"], "Device sync is on with 2 paired device(s); the last run had problems (see last_runs).");
  for (const auto& d : r["devices"]) {
    EXPECT_EQ(d["has_problem"], d["device"] == "aaaaaaaa");
    if (d["device"] == "aaaaaaaa") { EXPECT_EQ(d["last_runs"]["tasks"]["ok"], true); }
  }
  // Retirement takes precedence over everything set up so far: sync is still enabled and was
  // started, yet the state is no longer "on".
  update_check::set_current_retirement(update_check::RetiredInfo{"blocked", "old"});
  r = report();
  EXPECT_EQ(r["state"], "retired");
  EXPECT_EQ(r["summary"], "Device sync is off because this version of the app has been retired.");
}

}  // namespace
