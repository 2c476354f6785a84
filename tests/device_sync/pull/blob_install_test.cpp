#include "device_sync/pull/blob_install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "db/core/connection.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/blob_node.hpp"

namespace {

using namespace device_sync;
using namespace device_sync::testing;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

std::int64_t mtime_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

class BlobInstallTest : public ::testing::Test {
 protected:
  ~BlobInstallTest() override { db::close_idle_connections(); }
  TempDir dir_;
  ScopedEnv db_key_{"VELMORANT_DB_KEY_FILE", (dir_ / "db.key").string()};
  fs::path root_ = dir_ / "vault";
};

TEST_F(BlobInstallTest, InstallPutsTheWholeContentInPlaceWithThePeersEditTime) {
  BlobNode node(dir_, "node");
  const std::int64_t now = std::time(nullptr);
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> existing;       // the target's content before
    std::optional<std::string> leftover;       // an interrupted run's temporary file
    std::int64_t timestamp;
    std::pair<std::int64_t, std::int64_t> mtime;  // accepted range of the edit time
  } cases[] = {
      {"folder does not exist yet", "a/b/new.md", {}, {}, 1'600'000'000, {1'600'000'000, 1'600'000'000}},
      {"leftover temporary file", "notes.md", {}, "half of an old pull", 1'500'000'000, {1'500'000'000, 1'500'000'000}},
      {"replaces an existing file", "old.md", "old content", {}, 1'700'000'000, {1'700'000'000, 1'700'000'000}},
      {"future time is taken as now", "future.md", {}, {}, now + 100'000, {now, now + 5}},
      {"no time keeps the time of writing", "zero.md", {}, {}, 0, {now, now + 5}},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root_ / c.target;
    fs::create_directories(target.parent_path().parent_path());
    if (c.existing) {
      fs::create_directories(target.parent_path());
      test_support::write_all(target, *c.existing);
    }
    if (c.leftover) {
      fs::create_directories(target.parent_path());
      test_support::write_all(sync::temp_path_for(target), *c.leftover);
    }
    const std::string content = pattern((1 << 20) + seed, seed);
    ++seed;
    const BlobHash hash = node.add(content);

    auto installed =
        sync::install_blob_file(node.client(), node.addr(), target, blob_hash_text(hash), c.timestamp, c.target);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(test_support::read_all(target), content);
    EXPECT_FALSE(fs::exists(sync::temp_path_for(target)));
    EXPECT_GE(mtime_of(target), c.mtime.first);
    EXPECT_LE(mtime_of(target), c.mtime.second);
  }
  EXPECT_EQ(sync::temp_path_for(root_ / "x" / "doc.md"), root_ / "x" / "doc.md.velmorant-sync-tmp");
}

TEST_F(BlobInstallTest, AFailedInstallLeavesTheTargetAsItWasAndNoTemporaryFile) {
  BlobNode client(dir_, "client"), server(dir_, "server");
  server.admit(client);
  fs::create_directories(root_);
  const BlobHash held = client.add("new content");

  const fs::path kept = root_ / "kept.md";
  test_support::write_all(kept, "old content");
  const fs::path folder_target = root_ / "folder.md";
  fs::create_directories(folder_target / "inside");
  const fs::path under_file = root_ / "kept.md" / "below.md";

  struct Case {
    std::string name;
    fs::path target;
    std::string hash;
    std::string error;
  } cases[] = {
      {"not a hash", kept, "ZZ" + blob_hash_text(held).substr(2), "invalid hash from peer: not lower-case hex digits"},
      {"peer does not hold it", kept, blob_hash_text(util::blake3("absent")),
       "download failed: connection closed by peer: blob not found (code 4)"},
      {"rename refused", folder_target, blob_hash_text(held), "replacing " + folder_target.string() + ": Is a directory"},
      {"folder cannot be made", under_file, blob_hash_text(held), "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = sync::install_blob_file(client.client(), server.addr(), c.target, c.hash, 1'600'000'000, "x");
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_FALSE(fs::exists(sync::temp_path_for(c.target)));
  }
  EXPECT_EQ(test_support::read_all(kept), "old content");
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  EXPECT_EQ(sync::export_blob(client.client(), held, "").error(), "cannot make an empty path absolute");
}

// A scheduled pass and an on-demand run can install the same file at once:
// neither may remove or rename the other's half-written temporary file.
TEST_F(BlobInstallTest, ConcurrentInstallsOfOneTargetNeverShareTheTemporaryFile) {
  BlobNode node(dir_, "node");
  fs::create_directories(root_);
  const std::string contents[] = {pattern(2 << 20, 21), pattern(2 << 20, 22)};
  const std::string hashes[] = {blob_hash_text(node.add(contents[0])), blob_hash_text(node.add(contents[1]))};
  const fs::path target = root_ / "shared.md";

  std::atomic<int> failures{0};
  std::vector<std::thread> runs;
  for (int r = 0; r < 2; ++r) {
    runs.emplace_back([&, r] {
      for (int i = 0; i < 15; ++i) {
        if (!sync::install_blob_file(node.client(), node.addr(), target, hashes[r], 0, "shared.md")) ++failures;
      }
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = test_support::read_all(target);
  EXPECT_TRUE(final_content == contents[0] || final_content == contents[1]);
  EXPECT_FALSE(fs::exists(sync::temp_path_for(target)));
}

TEST_F(BlobInstallTest, APulledFileIsRecordedInTheManifestAndTheStatsOnlyOnceInstalled) {
  BlobNode client(dir_, "client"), server(dir_, "server");
  server.admit(client);
  const std::string content = pattern(300'000, 9);
  const BlobHash hash = server.add(content);
  const WireEntry entry{"notes/plan.md", blob_hash_text(hash), false, 1'650'000'000, std::nullopt};
  const fs::path target = root_ / "notes" / "plan.md";

  SyncStats stats;
  const WireEntry absent{"notes/absent.md", blob_hash_text(util::blake3("absent")), false, 1'650'000'000, std::nullopt};
  EXPECT_FALSE(sync::install_pulled_file(client.client(), server.addr(), client.db_path, root_ / "notes" / "absent.md",
                                         absent, stats));
  EXPECT_TRUE(stats.downloaded.empty());
  EXPECT_FALSE(db::get_manifest_entry(client.db_path, "notes/absent.md")->has_value());

  auto installed = sync::install_pulled_file(client.client(), server.addr(), client.db_path, target, entry, stats);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(stats.downloaded, std::vector<std::string>{"notes/plan.md"});
  EXPECT_EQ(test_support::read_all(target), content);
  const auto row = db::get_manifest_entry(client.db_path, "notes/plan.md");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((**row)["content_hash"], entry.content_hash);
  EXPECT_EQ((**row)["size"], 300'000);
  EXPECT_EQ((**row)["mtime"], 1'650'000'000);
  EXPECT_TRUE((**row)["deleted_at"].is_null());
}

// A batch runs its installs side by side: each file still lands whole in its
// own place, the outcomes and the downloaded list keep the batch's order, and
// one failing file (absent on the peer, or a new file that appeared at its
// target meanwhile) fails alone and keeps what is there.
TEST_F(BlobInstallTest, ABatchInstallsSideBySideAndFailsOnlyItsOwnFiles) {
  BlobNode client(dir_, "client"), server(dir_, "server");
  server.admit(client);
  fs::create_directories(root_);
  const std::size_t n = 3 * sync::kInstallsInFlight;
  const std::size_t absent = 7, appeared = 12, replaced = 20;
  std::vector<sync::PulledFile> files;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < n; ++i) {
    contents.push_back(pattern(1000 + 7919 * i, static_cast<std::uint32_t>(100 + i)));
    const std::string relative = "f" + std::to_string(i % 5) + "/sub/file" + std::to_string(i) + ".md";
    const std::string hash = i == absent ? blob_hash_text(util::blake3("absent")) : blob_hash_text(server.add(contents[i]));
    files.push_back({root_ / relative,
                     WireEntry{relative, hash, false, 1'600'000'000 + static_cast<std::int64_t>(i), std::nullopt},
                     i == replaced});
  }
  for (const std::size_t i : {appeared, replaced}) {
    fs::create_directories(files[i].target.parent_path());
    test_support::write_all(files[i].target, "made here meanwhile");
  }

  SyncStats stats;
  const auto outcomes = sync::install_pulled_files(client.client(), server.addr(), client.db_path, files, stats);
  ASSERT_EQ(outcomes.size(), n);
  std::vector<std::string> installed;
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(files[i].entry.relative_path);
    const auto row = db::get_manifest_entry(client.db_path, files[i].entry.relative_path);
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(fs::exists(sync::temp_path_for(files[i].target)));
    if (i == absent || i == appeared) {
      ASSERT_FALSE(outcomes[i].has_value());
      EXPECT_EQ(outcomes[i].error(), i == absent ? "download failed: connection closed by peer: blob not found (code 4)"
                                                 : "replacing " + files[i].target.string() + ": File exists");
      EXPECT_FALSE(row->has_value());
      continue;
    }
    ASSERT_TRUE(outcomes[i].has_value()) << outcomes[i].error();
    installed.push_back(files[i].entry.relative_path);
    EXPECT_EQ(test_support::read_all(files[i].target), contents[i]);
    EXPECT_EQ(mtime_of(files[i].target), files[i].entry.timestamp);
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((**row)["content_hash"], files[i].entry.content_hash);
    EXPECT_EQ((**row)["size"], static_cast<std::int64_t>(contents[i].size()));
  }
  EXPECT_FALSE(fs::exists(files[absent].target));
  EXPECT_EQ(test_support::read_all(files[appeared].target), "made here meanwhile");
  EXPECT_EQ(stats.downloaded, installed);
}

}  // namespace

// A written file keeps its target's turn until its group is committed. Two
// pulls that install the same new files at once (from two devices) must
// still both end, each file whole in its place.
TEST_F(BlobInstallTest, TwoPullsOfTheSameFilesBothEndWithEveryFileWhole) {
  BlobNode node(dir_, "node");
  fs::create_directories(root_);
  const std::size_t n = 2 * sync::kInstallsInFlight + 8;
  std::vector<sync::PulledFile> pulls[2];
  std::vector<std::string> contents[2];
  for (int p = 0; p < 2; ++p) {
    for (std::size_t i = 0; i < n; ++i) {
      contents[p].push_back(pattern(3000 + 131 * i, static_cast<std::uint32_t>(1000 * p + i)));
      const std::string relative = "shared/" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".md";
      pulls[p].push_back({root_ / relative,
                          WireEntry{relative, blob_hash_text(node.add(contents[p][i])), false, 0, std::nullopt}, true});
    }
  }
  std::vector<std::expected<void, std::string>> outcomes[2];
  {
    std::vector<std::jthread> runs;
    for (int p = 0; p < 2; ++p)
      runs.emplace_back([&, p] {
        SyncStats stats;
        // The second pull takes the files the other way round, so each
        // holds turns the other waits for.
        std::vector<sync::PulledFile> files = pulls[p];
        if (p == 1) std::reverse(files.begin(), files.end());
        outcomes[p] = sync::install_pulled_files(node.client(), node.addr(), node.db_path, files, stats);
      });
  }
  for (int p = 0; p < 2; ++p)
    for (const auto& outcome : outcomes[p]) ASSERT_TRUE(outcome.has_value()) << outcome.error();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string content = test_support::read_all(pulls[0][i].target);
    EXPECT_TRUE(content == contents[0][i] || content == contents[1][i]) << pulls[0][i].entry.relative_path;
    EXPECT_FALSE(fs::exists(sync::temp_path_for(pulls[0][i].target)));
  }
}
