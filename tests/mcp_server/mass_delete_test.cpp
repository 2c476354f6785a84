// A mass delete beside searching agents and an agent writing, through the
// real connector, the real file watcher and the sync manifest as the program
// wires it: no write fails because another writer held the database, and
// nothing of the deleted folder is left in the index or the manifest, while
// nothing the agents wrote (their notes, their scopes) is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connector_fixture.hpp"
#include "db/files/watch_roots.hpp"
#include "device_sync/manifest.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "ingestion/watch/file_watcher.hpp"
#include "ingestion/watch/rescan.hpp"
#include "util/background_work.hpp"

namespace {

using util::Json;
namespace fs = std::filesystem;

// A note of about `paragraphs` chunks (the chunker may join short ones), each naming `token`.
std::string note(const std::string& token, int paragraphs) {
  // The start word moves by three with each paragraph, so paragraph 0 begins with river and
  // paragraph 1 with lantern, and neighbouring chunks differ in more than their number.
  static const char* const words[] = {"river", "stone", "meadow", "lantern", "harbor", "orchard", "ember", "willow"};
  std::string text;
  for (int p = 0; p < paragraphs; ++p) {
    std::string paragraph = token + " paragraph " + std::to_string(p) + ":";
    // Padding runs until the paragraph holds at least 900 characters, which sets the length the
    // chunk counts in the test depend on. Shorter paragraphs would be joined by the chunker more
    // often.
    for (int w = 0; paragraph.size() < 900; ++w) paragraph += std::string(" ") + words[(p * 3 + w) % 8];
    text += paragraph + ".\n\n";
  }
  return text;
}

// The hooks are set outside the fixture object and the watcher is created by the test itself, so
// SetUp and TearDown have to bracket them. Nothing may still run against the hooks or the database
// when the base class tears down.
class MassDelete : public mcp_test::ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    ASSERT_TRUE(db::add_watch_root(db_path_, vault()).has_value());
    // agent0 to agent15 search and agent16 writes. The count of 17 scopes at the end of the test
    // rests on this number.
    for (int a = 0; a < 17; ++a)
      ASSERT_TRUE(db::upsert_access_scope(db_path_, fmt::format("agent{}", a), false, true, true).has_value());
    // The manifest assertions rely on this hook and the upkeep hook after it. The result is
    // dropped here, so a failed manifest update shows up only in the row counts.
    ingestion::manifest_update_hook.set([](const std::string& db, const std::string& path, bool removed) {
      (void)device_sync::manifest::update_manifest_for_path(db, path, removed);
    });
    ingestion::sync_folder_upkeep_hook.set(device_sync::manifest::run_manifest_upkeep);
  }
  void TearDown() override {
    // The watcher stops first so it brings no new work, then the running work is drained while
    // hooks and database still exist. Clearing the hooks earlier would let late work skip the
    // manifest.
    watcher_.reset();
    EXPECT_TRUE(util::wait_for_background_work(std::chrono::seconds(60)));
    ingestion::manifest_update_hook.reset();
    ingestion::sync_folder_upkeep_hook.reset();
    ConnectorTest::TearDown();
  }
  std::string vault() const { return dir_.path().string(); }
  Json call(const std::string& agent, const std::string& tool, const Json& arguments) {
    const Json body = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto reply = rpc(body.dump(), {{"User-Agent", agent}});
    // A body that does not parse becomes null. A null holds no result key, so the agent loops
    // count such a reply neither as a search nor as a write.
    return util::parse_json(reply.body).value_or(Json(nullptr));
  }
  std::int64_t count(const std::string& sql) { return std::stoll(scalar(sql)); }
  // The condition is tested before the clock, so one that already holds succeeds at once, and
  // false comes back only after the limit has passed. The limit is not exact, because a slow
  // condition is never interrupted.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<ingestion::FileWatcherService> watcher_;
};

TEST_F(MassDelete, AFolderDeletedBesideSearchesAndAWritingAgentLeavesNoLockedWriteAndNoStaleRow) {
  // The 40 big files of 60 paragraphs make 2400 paragraphs to delete. The 30 kept files of two
  // paragraphs are the control group that must come through untouched.
  constexpr int kKept = 30, kBig = 40, kChunks = 60;
  for (int i = 0; i < kKept; ++i) test_support::write_all(dir_.path() / fmt::format("kept-{}.md", i), note("kept", 2));
  fs::create_directories(dir_.path() / "big");
  for (int i = 0; i < kBig; ++i)
    test_support::write_all(dir_.path() / "big" / fmt::format("big{}.md", i), note(fmt::format("big{}", i), kChunks));
  const std::string big = vault() + "/big";
  const std::string rows_of_big = "SELECT COUNT(*) FROM embeddings WHERE source_file LIKE '" + big + "/%'";

  ::testing::internal::CaptureStderr();
  watcher_ = std::make_unique<ingestion::FileWatcherService>(static_cast<std::uint16_t>(test_support::free_port()));
  ASSERT_TRUE(watcher_->start(vault(), db_path_, app_).has_value());
  ASSERT_TRUE(wait_until(
      [&] { return count("SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '" + big + "/%'") == kBig; }));
  // The chunker may join paragraphs, so only half of the 2400 is demanded, which is 1200 rows.
  // This proves the delete has real bulk to remove.
  ASSERT_GE(count(rows_of_big), kBig * kChunks / 2);
  // The manifest is awaited separately from the index. The check for 40 rows marked deleted only
  // means something if all 40 files had a live row before the folder went.
  ASSERT_TRUE(wait_until([&] {
    return count("SELECT COUNT(*) FROM sync_manifest WHERE relative_path LIKE 'big/%' AND deleted_at IS NULL") == kBig;
  }));

  std::atomic<bool> stop{false};
  std::atomic<long> searches{0};
  std::vector<std::thread> agents;
  // The queries cycle through big0 to big39, so the searches keep aiming at the very rows that are
  // being deleted.
  for (int a = 0; a < 16; ++a)
    agents.emplace_back([&, a] {
      for (int i = 0; !stop; ++i) {
        const Json reply =
            call(fmt::format("agent{}", a), "search_memory", {{"query", fmt::format("big{}", i % kBig)}});
        if (reply.contains("result")) ++searches;
      }
    });
  std::vector<std::string> written;  // the writer's own until it is joined
  // The main thread watches this counter while the writer runs, since it may not look at the
  // vector before the join.
  std::atomic<long> writes{0};
  agents.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      const std::string name = fmt::format("agent-notes/note-{}.md", i);
      const Json reply = call("agent16", "create_document", {{"filename", name}, {"content", note("agentnote", 3)}});
      // A tool that fails still answers with a result, marked isError, so both conditions are
      // needed. Only confirmed writes are recorded, and each of those must be found again later.
      if (reply.contains("result") && !reply["result"].contains("isError")) {
        written.push_back(vault() + "/" + name);
        ++writes;
      }
    }
  });
  // The folder goes only once at least 33 searches and three writes have been answered, so the
  // delete meets a load already under way.
  ASSERT_TRUE(wait_until([&] { return searches > 32 && writes > 2; }));
  fs::remove_all(dir_.path() / "big");
  // The outcome is stored rather than asserted, so that the threads are still stopped and joined
  // when the rows fail to disappear in time.
  const bool gone = wait_until([&] { return count(rows_of_big) == 0; });
  // The agents go on a little after the folder went.
  const long until = searches + 64;
  wait_until([&] { return searches > until; });
  stop = true;
  for (auto& t : agents) t.join();
  // Work queued by the last writes must finish before stderr is read and rows are counted, or a
  // late lock error or a missing row would depend on timing.
  EXPECT_TRUE(util::wait_for_background_work(std::chrono::seconds(60)));
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(gone);
  EXPECT_EQ(err.find("database is locked"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(count(rows_of_big), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '" + big + "/%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE entity_id LIKE 'file:" + big + "/%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_manifest WHERE relative_path LIKE 'big/%' AND deleted_at IS NULL"), 0);
  // Deleted files keep their manifest rows with deleted_at set, so all 40 must still be there as
  // deletions and not simply be gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_manifest WHERE relative_path LIKE 'big/%' AND deleted_at IS NOT NULL"),
            kBig);
  // What the agents wrote is all there: their notes, their scopes, the
  // manifest rows of their notes.
  ASSERT_FALSE(written.empty());
  for (const std::string& path : written)
    EXPECT_GT(count("SELECT COUNT(*) FROM embeddings WHERE source_file = '" + path + "'"), 0) << path;
  // Every note has its own number in its name, so live rows and confirmed writes must match one to
  // one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_manifest WHERE relative_path LIKE 'agent-notes/%' AND deleted_at IS NULL"),
            static_cast<std::int64_t>(written.size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM access_scopes WHERE agent_id LIKE 'agent%' AND last_seen_ip IS NOT NULL"), 17);
  // Two chunks for each of the 30 kept files give exactly 60. Fewer would mean lost rows, more
  // would mean a file indexed twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE source_file LIKE '" + vault() + "/kept-%'"), 2 * kKept);
}

}  // namespace
