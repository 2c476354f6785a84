#include "device_sync/pull/document_pull.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "db/core/connection.hpp"
#include "db/core/crypto.hpp"
#include "db/files/watch_roots.hpp"
#include "db/schema.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/answer_frame.hpp"
#include "device_sync/manifest.hpp"
#include "device_sync/manifest_server.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/pull/blob_install.hpp"
#include "device_sync/record_exchange.hpp"
#include "support/db_fixture.hpp"
#include "support/permissions.hpp"
#include "support/small_disk.hpp"
#include "support/sync_node.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace device_sync;
using test_support::read_all;
using test_support::write_all;

// One device: the shared sync node with a folder that syncs, serving its
// manifest and blobs.
struct Node : test_support::SyncNode {
  explicit Node(const fs::path& base, std::optional<ProtocolHandler> manifest_handler = std::nullopt)
      : SyncNode(base, test_support::syncing_folder(std::move(manifest_handler))) {}
  Node(const fs::path& base, test_support::SyncNodeSetup setup) : SyncNode(base, std::move(setup)) {}

  void write(const std::string& relative, const std::string& content, std::int64_t mtime) {
    fs::create_directories((vault / relative).parent_path());
    write_all(vault / relative, content);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (vault / relative).c_str(), times, 0), 0);
  }
  void rescan() {
    auto counts = manifest::refresh_sync_manifest(vault.string(), db_path);
    ASSERT_TRUE(counts.has_value()) << counts.error();
  }
  SyncStats pull_from(const Node& other) {
    auto stats = pull::pull_documents(BlobsClient{store, endpoint}, db_path, vault.string(), other.id());
    EXPECT_TRUE(stats.has_value()) << stats.error();
    return stats.value_or(SyncStats{});
  }
  // Every file below the folder, "path=content" in path order (long
  // content as its size).
  std::string files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(vault))
      if (entry.is_regular_file())
        out.push_back(fs::relative(entry.path(), vault).string() + "=" + shown(read_all(entry.path())));
    std::sort(out.begin(), out.end());
    std::string text;
    for (const auto& line : out) text += line + "\n";
    return text;
  }

  static std::string shown(const std::string& content) {
    return content.size() <= 64 ? content : std::to_string(content.size()) + " bytes";
  }
};

class DocumentPullTest : public ::testing::Test {
 protected:
  DocumentPullTest() : key_env_("VELMORANT_DB_KEY_FILE", (dir_ / "db.key").string()) {
    a_ = std::make_unique<Node>(dir_ / "a");
    b_ = std::make_unique<Node>(dir_ / "b");
    a_->pair_with(*b_);
    b_->pair_with(*a_);
  }
  ~DocumentPullTest() override {
    a_.reset();
    b_.reset();
    db::close_idle_connections();
  }

  test_support::TempDir dir_;
  test_support::ScopedEnv key_env_;
  std::unique_ptr<Node> a_, b_;
};

using Paths = std::vector<std::string>;

TEST_F(DocumentPullTest, FoldersConvergeBothWaysAndConflictsKeepBothVersions) {
  std::string binary(70'000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 % 251);
  a_->write("a.md", "alpha", 1'700'000'000);
  a_->write("docs/deep/b.txt", "bravo", 1'700'000'000);
  a_->write("data.bin", binary, 1'700'000'000);
  a_->write("tasks/t.md", "a task mirror travels with task sync", 1'700'000'000);
  b_->write("c.md", "charlie", 1'700'000'000);
  a_->rescan();
  b_->rescan();

  auto to_b = b_->pull_from(*a_);
  EXPECT_EQ(to_b.downloaded, (Paths{"a.md", "data.bin", "docs/deep/b.txt"}));
  EXPECT_TRUE(to_b.failed.empty());
  auto to_a = a_->pull_from(*b_);
  EXPECT_EQ(to_a.downloaded, (Paths{"c.md"}));
  EXPECT_EQ(read_all(b_->vault / "data.bin"), binary);
  EXPECT_EQ(a_->files(), b_->files() + "tasks/t.md=a task mirror travels with task sync\n");
  // The installed file keeps the peer's edit time, and its row says so.
  struct stat st{};
  ASSERT_EQ(::stat((b_->vault / "a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  auto row = db::get_manifest_entry(b_->db_path, "a.md");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)["mtime"], 1'700'000'000);

  // Both sides edit a.md; B's edit is the later one and wins on both.
  a_->write("a.md", "alpha edited on A", 1'700'000'100);
  b_->write("a.md", "alpha edited on B", 1'700'000'200);
  a_->rescan();
  b_->rescan();
  to_b = b_->pull_from(*a_);
  EXPECT_EQ(to_b.conflicts, Paths{"a.md"});
  EXPECT_TRUE(to_b.downloaded.empty());
  ASSERT_EQ(to_b.conflict_backups.size(), 1u);
  to_a = a_->pull_from(*b_);
  EXPECT_EQ(to_a.conflicts, Paths{"a.md"});
  EXPECT_EQ(to_a.downloaded, Paths{"a.md"});
  ASSERT_EQ(to_a.conflict_backups.size(), 1u);
  const std::string converged =
      "a.md.conflict=alpha edited on A\na.md=alpha edited on B\nc.md=charlie\ndata.bin=70000 bytes\n"
      "docs/deep/b.txt=bravo\n";
  EXPECT_EQ(b_->files(), converged);
  EXPECT_EQ(a_->files(), converged + "tasks/t.md=a task mirror travels with task sync\n");

  // Pulling again finds nothing to do: no new copies, no downloads.
  a_->rescan();
  b_->rescan();
  for (auto [puller, peer] : {std::pair{b_.get(), a_.get()}, std::pair{a_.get(), b_.get()}}) {
    auto again = puller->pull_from(*peer);
    EXPECT_TRUE(again.downloaded.empty() && again.conflicts.empty() && again.deleted.empty() && again.failed.empty())
        << util::Json(again).dump();
  }
  EXPECT_EQ(b_->files(), converged);

  // A deletion travels as a tombstone.
  fs::remove(a_->vault / "docs/deep/b.txt");
  a_->rescan();
  to_b = b_->pull_from(*a_);
  EXPECT_EQ(to_b.deleted, Paths{"docs/deep/b.txt"});
  EXPECT_TRUE(to_b.conflicts.empty());
  EXPECT_FALSE(fs::exists(b_->vault / "docs/deep/b.txt"));
  row = db::get_manifest_entry(b_->db_path, "docs/deep/b.txt");
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((**row)["deleted_at"].is_null());
}

// Only a file changed on both sides since they last agreed is a conflict: a
// change on one side is a plain update whichever clock is ahead, also when
// the changed side's time is the earlier one.
// A pull ends with no idle connection to the puller's database: each would
// keep the pages it cached during the pull for as long as the process runs.
TEST_F(DocumentPullTest, APullEndsWithoutIdleDatabaseConnections) {
  for (int i = 0; i < 20; ++i) a_->write("n" + std::to_string(i) + ".md", "note " + std::to_string(i), 1'700'000'000);
  a_->rescan();
  EXPECT_EQ(b_->pull_from(*a_).downloaded.size(), 20u);
  EXPECT_EQ(test_support::database_descriptors(b_->db_path), 0);
}

TEST_F(DocumentPullTest, AChangeOnOneSideOnlyIsAPlainUpdate) {
  a_->write("x.md", "x", 1'700'000'000);
  a_->write("y.md", "y", 1'700'000'500);
  a_->rescan();
  EXPECT_EQ(b_->pull_from(*a_).downloaded, (Paths{"x.md", "y.md"}));
  b_->rescan();
  EXPECT_EQ(a_->pull_from(*b_).unchanged, 2u);  // A sees both sides agree

  b_->write("x.md", "x edited on B", 1'700'000'900);
  a_->write("y.md", "y edited on A", 1'700'000'100);  // A's clock is behind B's copy
  a_->rescan();
  b_->rescan();
  const auto to_a = a_->pull_from(*b_);
  EXPECT_EQ(to_a.downloaded, Paths{"x.md"});
  EXPECT_TRUE(to_a.conflicts.empty() && to_a.conflict_backups.empty()) << util::Json(to_a).dump();
  const auto to_b = b_->pull_from(*a_);
  EXPECT_EQ(to_b.downloaded, Paths{"y.md"});
  EXPECT_TRUE(to_b.conflicts.empty() && to_b.conflict_backups.empty()) << util::Json(to_b).dump();
  const std::string converged = "x.md=x edited on B\ny.md=y edited on A\n";
  EXPECT_EQ(a_->files(), converged);
  EXPECT_EQ(b_->files(), converged);

  // An edit on A that its manifest has not seen yet is a change all the same.
  b_->write("x.md", "x again on B", 1'700'001'000);
  b_->rescan();
  a_->write("x.md", "x edited on A, unseen", 1'700'000'950);
  const auto both = a_->pull_from(*b_);
  EXPECT_EQ(both.conflicts, Paths{"x.md"});
  ASSERT_EQ(both.conflict_backups.size(), 1u);
  EXPECT_EQ(read_all(both.conflict_backups[0]), "x edited on A, unseen");
  EXPECT_EQ(read_all(a_->vault / "x.md"), "x again on B");
}

// A file one device made, the other pulled and the first then changed is
// no conflict, in whatever order the two pull afterwards, the first pull of
// the changing device included: the other device holds a version the first
// held before. A version it held only before the two agreed says nothing
// (the peer went back to it), and both changing it stays a conflict.
TEST_F(DocumentPullTest, AVersionThisSideHeldBeforeItsOwnChangeIsOlder) {
  struct Step {
    char who;    // 'A' or 'B'
    char what;   // 'w' write (the text), 'd' delete, 'p' pull from the other
    std::string text = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* ends_with;  // garden.md on both, "" when deleted on both
    std::size_t conflicts = 0;
  };
  const std::vector<Case> cases = {
      {"edited by its maker, who pulls first", {{'A', 'w', "v1"}, {'B', 'p'}, {'A', 'w', "v2"}, {'A', 'p'}, {'B', 'p'}},
       "v2"},
      {"edited by its maker, who pulls last", {{'A', 'w', "v1"}, {'B', 'p'}, {'A', 'w', "v2"}, {'B', 'p'}, {'A', 'p'}},
       "v2"},
      {"edited by its maker twice, the other pulling between",
       {{'A', 'w', "v1"}, {'B', 'p'}, {'A', 'w', "v2"}, {'B', 'p'}, {'A', 'w', "v3"}, {'A', 'p'}, {'B', 'p'}},
       "v3"},
      {"edited by its maker twice after both agreed",
       {{'A', 'w', "v1"}, {'B', 'p'}, {'A', 'p'}, {'A', 'w', "v2"}, {'B', 'p'}, {'A', 'w', "v3"}, {'A', 'p'}, {'B', 'p'}},
       "v3"},
      {"deleted by its maker, who pulls first", {{'A', 'w', "v1"}, {'B', 'p'}, {'A', 'd'}, {'A', 'p'}, {'B', 'p'}}, ""},
      {"taken back by the other to what its maker had before they agreed",
       {{'A', 'w', "v1"}, {'B', 'p'}, {'A', 'p'}, {'A', 'w', "v2"}, {'B', 'p'}, {'A', 'p'}, {'B', 'w', "v1"},
        {'A', 'p'}, {'B', 'p'}},
       "v1"},
      {"edited on both sides", {{'A', 'w', "v1"}, {'B', 'p'}, {'A', 'w', "v2"}, {'B', 'w', "v3"}, {'A', 'p'}, {'B', 'p'}},
       "v3", 1},
  };
  const auto nodes = [&](char who) { return who == 'A' ? std::pair{a_.get(), b_.get()} : std::pair{b_.get(), a_.get()}; };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "notes/garden" + std::to_string(run++) + ".md";
    std::int64_t mtime = 1'700'000'000;
    std::size_t conflicts = 0;
    for (const auto& step : c.steps) {
      auto [self, other] = nodes(step.who);
      if (step.what == 'w') self->write(path, step.text, mtime += 100);
      if (step.what == 'd') fs::remove(self->vault / path);
      self->rescan();
      if (step.what == 'p') conflicts += self->pull_from(*other).conflicts.size();
    }
    EXPECT_EQ(conflicts, c.conflicts);
    for (Node* n : {a_.get(), b_.get()}) {
      const bool there = fs::exists(n->vault / path);
      EXPECT_EQ(there ? read_all(n->vault / path) : std::string(), c.ends_with) << n->id();
    }
  }
  // Only the path both sides changed has a conflict copy.
  for (Node* n : {a_.get(), b_.get()}) {
    for (const auto& entry : fs::recursive_directory_iterator(n->vault)) {
      if (entry.path().string().find("garden6") == std::string::npos) {
        EXPECT_EQ(entry.path().string().find(".conflict"), std::string::npos) << entry.path();
      }
    }
  }
}

// The notice of a pull names its conflicts and where the other versions
// are, so a conflict of a background pass is seen.
TEST(DocumentPullNotice, NamesTheConflictsAndTheirCopies) {
  const auto stats = [](Paths downloaded, Paths conflicts, Paths backups) {
    SyncStats s;
    s.downloaded = std::move(downloaded);
    s.conflicts = std::move(conflicts);
    s.conflict_backups = std::move(backups);
    return s;
  };
  const struct {
    SyncStats stats;
    const char* says;
  } cases[] = {
      {stats({"a.md", "b.md"}, {}, {}), "Synced 2 file(s) from a paired device"},
      {stats({}, {"notes/garden.md"}, {"/v/notes/garden.md.conflict"}),
       "Synced 0 file(s) from a paired device; 1 file conflict(s) — see notes/garden.md.conflict"},
      {stats({"a.md"}, {"a.md"}, {}), "Synced 1 file(s) from a paired device; 1 file conflict(s)"},
      {stats({}, {"1", "2", "3", "4"}, {"/v/1.conflict", "/v/2.conflict", "/v/3.conflict", "/v/4.conflict"}),
       "Synced 0 file(s) from a paired device; 4 file conflict(s) — see 1.conflict, 2.conflict, 3.conflict and 1 "
       "more"},
  };
  for (const auto& c : cases) EXPECT_EQ(pull::pull_summary(c.stats, "/v"), c.says);
}

// A paired device that connects from an address of its own that changed
// (a new lease) can be dialled there again: the server records where it came
// from, with the sync port it keeps, ahead of what was stored.
TEST_F(DocumentPullTest, TheServerRecordsWhereAPairedDeviceConnectedFrom) {
  const std::uint16_t b_port = b_->endpoint->port();
  const SocketAddress stale(boost::asio::ip::make_address("192.0.2.7"), b_port);
  const auto stored = encode_peer_addresses({stale});
  ASSERT_TRUE(db::update_paired_device_addresses(a_->db_path, b_->id(), std::nullopt, stored.direct_addresses));
  a_->write("a.md", "alpha", 1'700'000'000);
  a_->rescan();
  EXPECT_EQ(b_->pull_from(*a_).downloaded, Paths{"a.md"});

  auto known = paired_device_address(a_->db_path, b_->id());
  ASSERT_TRUE(known.has_value()) << known.error();
  EXPECT_TRUE(known->direct_addresses.contains(stale));
  EXPECT_EQ(known->direct_addresses.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(known->direct_addresses, [&](const SocketAddress& a) {
    return a.address().is_loopback() && a.port() == b_port;
  }));
}

TEST_F(DocumentPullTest, PeerDeletionsAndUnknownFilesNeverTakeUnseenContent) {
  test_support::PermissionsBind permissions_bind;
  for (const char* name : {"n1.md", "n2.md", "n3.md", "ro/n4.md"})
    a_->write(name, std::string("first ") + name, 1'700'000'000);
  a_->rescan();
  b_->rescan();
  ASSERT_EQ(b_->pull_from(*a_).downloaded.size(), 4u);

  // On B: n1 edited and n2 unreadable, neither seen by B's manifest yet; a
  // file A also has sits at new.md unseen.
  b_->write("n1.md", "edited on B", 1'700'000'050);
  fs::permissions(b_->vault / "n2.md", fs::perms::none);
  // A file that cannot be deleted keeps its live row.
  fs::permissions(b_->vault / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  b_->write("new.md", "B's own new.md", 1'700'000'000);
  // On A: the three are deleted; new.md is made; unsafe and skipped names
  // get rows that the server will announce as they are.
  for (const char* name : {"n1.md", "n2.md", "n3.md", "ro/n4.md"}) fs::remove(a_->vault / name);
  a_->write("new.md", "A's new.md", 1'700'000'300);
  a_->rescan();
  for (const char* path : {"../escape.md", "x.md.conflict", "outcomes/o.md", "y.md.velmorant-sync-tmp"})
    ASSERT_TRUE(db::upsert_manifest_entry(a_->db_path, path, std::string(64, 'a'), 1, 1'700'000'000));

  const auto stats = b_->pull_from(*a_);
  EXPECT_EQ(stats.deleted, (Paths{"n1.md", "n2.md", "n3.md"}));
  EXPECT_EQ(stats.conflicts, (Paths{"n1.md", "n2.md", "new.md"}));
  EXPECT_EQ(stats.downloaded, Paths{"new.md"});
  EXPECT_EQ(stats.failed, Paths{"ro/n4.md: Permission denied"});
  auto kept = db::get_manifest_entry(b_->db_path, "ro/n4.md");
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((**kept)["deleted_at"].is_null());
  fs::permissions(b_->vault / "ro", fs::perms::owner_all);
  fs::remove_all(b_->vault / "ro");
  fs::permissions(b_->vault / "n2.md.conflict", fs::perms::owner_read, fs::perm_options::add);
  EXPECT_EQ(b_->files(),
            "n1.md.conflict=edited on B\nn2.md.conflict=first n2.md\nnew.md.conflict=B's own new.md\nnew.md=A's new.md\n");
  EXPECT_FALSE(fs::exists(dir_ / "b" / "escape.md"));
  for (const char* name : {"n1.md", "n2.md", "n3.md"}) {
    auto row = db::get_manifest_entry(b_->db_path, name);
    ASSERT_TRUE(row && *row) << name;
    EXPECT_FALSE((**row)["deleted_at"].is_null()) << name;
  }
  // Conflict copies never get rows of their own.
  EXPECT_FALSE(db::get_manifest_entry(b_->db_path, "new.md.conflict")->has_value());
}

// A pull killed half-way leaves its temporary file beside the target. When
// the peer then deletes that file, the next pull takes the leftover away
// with the deletion, whatever this side had of the file; files of other
// names beside it stay.
TEST_F(DocumentPullTest, ADeletionTakesAwayWhatAnInterruptedPullLeftOfTheFile) {
  struct Case {
    const char* what;
    std::string relative;
    std::function<void(Node& puller)> before;  // the puller's side before the deletion
  };
  const std::vector<Case> cases = {
      {"never arrived", "new/never.md", [](Node&) {}},
      {"an older version arrived", "old.md", [](Node&) {}},
      {"deleted here too", "both.md", [](Node& b) { fs::remove(b.vault / "both.md"); }},
  };
  for (const auto& c : cases)
    if (c.relative != "new/never.md") a_->write(c.relative, "first " + c.relative, 1'700'000'000);
  a_->rescan();
  ASSERT_EQ(b_->pull_from(*a_).downloaded.size(), 2u);
  a_->write("new/never.md", "never arrives", 1'700'000'100);
  a_->write("old.md", "second, never arrives", 1'700'000'100);
  a_->rescan();
  for (const auto& c : cases) {
    c.before(*b_);
    const fs::path target = b_->vault / c.relative;
    fs::create_directories(target.parent_path());
    write_all(pull::temp_path_for(target), "half of what the killed pull got");
    write_all(target.string() + ".velmorant-sync-tmp-7", "another writer's");
    write_all(target.string() + ".velmorant-sync-tmp.md", "the user's own");
  }
  b_->rescan();
  for (const auto& c : cases) fs::remove(a_->vault / c.relative);
  a_->rescan();

  const auto stats = b_->pull_from(*a_);
  EXPECT_EQ(stats.deleted, Paths{"old.md"});
  EXPECT_TRUE(stats.failed.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = b_->vault / c.relative;
    EXPECT_FALSE(fs::exists(pull::temp_path_for(target)));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_all(target.string() + ".velmorant-sync-tmp-7"), "another writer's");
    EXPECT_EQ(read_all(target.string() + ".velmorant-sync-tmp.md"), "the user's own");
  }
}

// A made files of two folders B has: B's copy of d1 holds only what A
// deleted, d2 also a file of B's own. The first pull deletes A's files (the
// folder rows sort first and wait); the next installs d1, while d2 keeps B's
// file and the peer's file keeps waiting.
TEST_F(DocumentPullTest, AFolderWhereThePeerHasAFileGivesWayOnceEmpty) {
  for (const char* name : {"d1/x.md", "d2/x.md"}) a_->write(name, "in a folder", 1'700'000'000);
  a_->rescan();
  b_->rescan();
  ASSERT_EQ(b_->pull_from(*a_).downloaded.size(), 2u);
  b_->write("d2/mine.md", "B's own", 1'700'000'100);
  b_->rescan();
  for (const char* name : {"d1", "d2"}) {
    fs::remove_all(a_->vault / name);
    a_->write(name, std::string("now a file ") + name, 1'700'000'200);
  }
  a_->rescan();

  const auto first = b_->pull_from(*a_);
  EXPECT_EQ(first.deleted, (Paths{"d1/x.md", "d2/x.md"}));
  EXPECT_EQ(first.failed, (Paths{"d1: a folder is in the way: Directory not empty",
                                 "d2: a folder is in the way: Directory not empty"}));
  const auto second = b_->pull_from(*a_);
  EXPECT_EQ(second.downloaded, Paths{"d1"});
  EXPECT_EQ(second.failed, Paths{"d2: a folder is in the way: Directory not empty"});
  EXPECT_TRUE(second.conflicts.empty());
  EXPECT_EQ(b_->files(), "d1=now a file d1\nd2/mine.md=B's own\n");
}

TEST_F(DocumentPullTest, ServerOffersTheFilesThemselvesAndHealsStaleRows) {
  a_->write("live.md", "12345", 1'700'000'000);
  a_->write("gone.md", "bye", 1'700'000'000);
  a_->rescan();
  fs::remove(a_->vault / "gone.md");
  a_->rescan();
  // Same size and time, other bytes: the rescan cannot see it, the server can.
  a_->write("live.md", "54321", 1'700'000'000);
  a_->rescan();
  const std::string stale = *db::get_manifest_entry(a_->db_path, "live.md").value()->find("content_hash");
  const std::string fresh = *manifest::hash_file(a_->vault / "live.md");
  ASSERT_NE(stale, fresh);

  auto answer = build_manifest_answer(a_->db_path, *a_->store);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0].relative_path, "gone.md");
  EXPECT_TRUE((*answer)[0].deleted);
  EXPECT_EQ((*answer)[1].content_hash, fresh);
  EXPECT_EQ((*answer)[1].timestamp, 1'700'000'000);
  EXPECT_EQ(*db::get_manifest_entry(a_->db_path, "live.md").value()->find("content_hash"), fresh);
  // Served from the file itself: the store keeps no copy.
  EXPECT_TRUE(a_->store->open_for_serving(*parse_blob_hash(fresh)).has_value());
  EXPECT_FALSE(a_->store->has_complete(*parse_blob_hash(fresh)));

  // Rows that still describe another folder are not served.
  ASSERT_TRUE(db::set_app_setting(a_->db_path, "sync_manifest_root", "/somewhere/else"));
  auto refused = build_manifest_answer(a_->db_path, *a_->store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the sync manifest still describes the previous sync folder /somewhere/else");
}

// A long-running server in a folder whose files come and go remembers the
// files of its latest answer only: a deleted file's offer goes with the
// next answer, whole or a change list (which leaves the offers of the files
// it does not name alone), and a file an earlier answer announced still
// arrives from it.
TEST_F(DocumentPullTest, TheServerRemembersOnlyTheFilesItStillAnnounces) {
  a_->write("kept.md", "here all along", 1'700'000'000);
  a_->rescan();
  auto first = build_manifest_changes(a_->db_path, *a_->store, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error();
  std::optional<WirePosition> since = first->position;
  const auto at = [&](const std::string& relative) { return (a_->vault / relative).string(); };
  for (int round = 0; round < 4; ++round) {
    const bool whole = round % 2 == 0;
    SCOPED_TRACE(whole ? "whole answer" : "change list");
    const std::string churn = "churn/" + std::to_string(round) + ".md";
    a_->write(churn, "round " + std::to_string(round), 1'700'000'000 + round);
    a_->rescan();
    auto answer = build_manifest_changes(a_->db_path, *a_->store, whole ? std::nullopt : since);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->since.has_value(), !whole);
    EXPECT_EQ(a_->store->offered_paths(), (Paths{at(churn), at("kept.md")}));
    fs::remove(a_->vault / churn);
    a_->rescan();
    since = answer->position;
  }

  std::vector<pull::PulledFile> files;
  for (const auto& entry : first->entries) files.push_back({b_->vault / entry.relative_path, entry, false});
  SyncStats stats;
  const auto outcomes = pull::install_pulled_files(b_->client(), a_->addr(), b_->db_path, files, stats);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].has_value()) << outcomes[0].error();
  EXPECT_EQ(b_->files(), "kept.md=here all along\n");
}

// A file that changes after a manifest answer named its hash is never
// served for that hash, even with its size and edit time kept: its
// transfer fails and nothing of it lands; the next pull brings what it
// holds now.
TEST_F(DocumentPullTest, AFileChangedAfterTheAnswerIsNeverServedAsItsOldContent) {
  const std::string big = test_support::pattern(300'000, 1);
  a_->write("small.md", "first words", 1'700'000'000);
  a_->write("docs/big.bin", big, 1'700'000'000);
  a_->rescan();
  auto answer = build_manifest_answer(a_->db_path, *a_->store);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  const std::string edited_big = test_support::pattern(300'000, 2);
  a_->write("small.md", "first WORDS", 1'700'000'000);
  a_->write("docs/big.bin", edited_big, 1'700'000'000);

  std::vector<pull::PulledFile> files;
  for (const auto& entry : *answer) files.push_back({b_->vault / entry.relative_path, entry, false});
  SyncStats stats;
  const auto outcomes = pull::install_pulled_files(b_->client(), a_->addr(), b_->db_path, files, stats);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "download failed: connection closed by peer: blob not found (code 4)");
  }
  EXPECT_EQ(b_->files(), "");
  EXPECT_FALSE(fs::exists(b_->vault / "docs"));

  const auto pulled = b_->pull_from(*a_);
  EXPECT_EQ(pulled.downloaded, (Paths{"docs/big.bin", "small.md"}));
  EXPECT_EQ(read_all(b_->vault / "small.md"), "first WORDS");
  EXPECT_EQ(read_all(b_->vault / "docs/big.bin"), edited_big);
}

TEST_F(DocumentPullTest, AnswersOverTheFrameCapAreRefusedOnBothSides) {
  // A server that announces one byte more than the cap.
  Node announcing(dir_ / "announcing", [](std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, std::string>> {
    (void)co_await c->stopped();
    const std::uint32_t n = kMaxAnswerFrame + 1;
    const char length[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                            static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    (void)co_await c->write(std::string_view(length, 4));
    (void)co_await c->stopped();
    co_return std::expected<void, std::string>{};
  });
  // A server whose answer is one byte too large.
  Node oversized(dir_ / "oversized", [](std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, std::string>> {
    co_return co_await serve_answer_frame(*c, "manifest", std::string(kMaxAnswerFrame + 1, 'x'));
  });
  for (Node* server : {&announcing, &oversized}) {
    b_->pair_with(*server);
    server->pair_with(*b_);
  }

  auto capped = pull::pull_documents(BlobsClient{b_->store, b_->endpoint}, b_->db_path, b_->vault.string(),
                                          announcing.id());
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error(), "manifest payload exceeds the 16777216-byte cap (announced 16777217 bytes)");

  auto unanswered = pull::pull_documents(BlobsClient{b_->store, b_->endpoint}, b_->db_path, b_->vault.string(),
                                              oversized.id());
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().rfind("reading manifest length: ", 0), 0u) << unanswered.error();
  EXPECT_EQ(oversized.errors.seen(1),
            std::vector<std::string>{"manifest answer of 16777217 bytes exceeds the 16777216-byte cap"});
}

// The outcome of a pull that the user sees, beside the folder it leaves.
std::string outcome(const SyncStats& stats, const Node& puller) {
  const auto list = [](const Paths& paths) {
    std::string out;
    for (const auto& p : paths) out += p + ",";
    return out;
  };
  return "downloaded " + list(stats.downloaded) + " deleted " + list(stats.deleted) + " conflicts " +
         list(stats.conflicts) + " backups " + std::to_string(stats.conflict_backups.size()) + " failed " +
         list(stats.failed) + "\n" + puller.files();
}

// A pull that asks for the changes since the last one ends exactly as a
// pull of the whole manifest: B pulls change lists, C (the same folder and
// the same local edits) the whole manifest every time. A path only one side
// changed since the two last agreed keeps that side's state, whatever the
// times say.
TEST_F(DocumentPullTest, ChangeListPullsEndAsWholeManifestPullsDo) {
  Node c(dir_ / "c");
  a_->pair_with(c);
  c.pair_with(*a_);
  for (const char* name : {"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "i.md"})
    a_->write(name, std::string("first ") + name, 1'700'000'000);
  // The server's copy carries a time later than any deletion on the puller.
  a_->write("h.md", "first h.md", std::time(nullptr) + 86'400);

  struct Step {
    const char* name;
    std::function<void(Node&)> on_server;
    std::function<void(Node&)> on_puller;
    std::vector<std::pair<std::string, bool>> then_on_puller = {};  // a path, and whether it is there
  };
  const auto nothing = [](Node&) {};
  const std::vector<Step> steps = {
      {"first pull", nothing, nothing},
      {"added", [](Node& n) { n.write("new.md", "new", 1'700'000'100); }, nothing},
      {"modified", [](Node& n) { n.write("a.md", "a, second", 1'700'000'100); }, nothing},
      {"deleted", [](Node& n) { fs::remove(n.vault / "b.md"); }, nothing},
      {"back as it was, with a time before the deletion",
       [](Node& n) { n.write("b.md", "first b.md", 1'700'000'000); }, nothing, {{"b.md", true}}},
      {"renamed",
       [](Node& n) {
         fs::create_directories(n.vault / "docs");
         fs::rename(n.vault / "c.md", n.vault / "docs/c2.md");
       },
       nothing},
      {"modified on both sides", [](Node& n) { n.write("d.md", "d on the server", 1'700'000'100); },
       [](Node& n) { n.write("d.md", "d on the puller", 1'700'000'200); }},
      {"deleted here, edited there", [](Node& n) { n.write("e.md", "e, edited", 1'700'000'300); },
       [](Node& n) { fs::remove(n.vault / "e.md"); }},
      {"the same edit on both sides", [](Node& n) { n.write("f.md", "same", 1'700'000'100); },
       [](Node& n) { n.write("f.md", "same", 1'700'000'100); }},
      {"deleted here, the unchanged copy there later", nothing, [](Node& n) { fs::remove(n.vault / "h.md"); },
       {{"h.md", false}}},
      {"deleted there", [](Node& n) { fs::remove(n.vault / "i.md"); }, nothing, {{"i.md", false}}},
      {"made here again with the content deleted there", nothing,
       [](Node& n) { n.write("i.md", "first i.md", 1'700'000'000); }, {{"i.md", true}}},
      {"a folder in the way", [](Node& n) { n.write("g", "now a file", 1'700'000'100); },
       [](Node& n) { n.write("g/keep.md", "the puller's", 1'700'000'100); }},
      {"the folder is gone", nothing, [](Node& n) { fs::remove_all(n.vault / "g"); }},
      {"the puller's manifest starts over",
       nothing,
       [](Node& n) {
         for (const auto& entry : fs::directory_iterator(n.vault)) fs::remove_all(entry.path());
         ASSERT_TRUE(db::clear_sync_manifest(n.db_path));
       }},
      {"nothing changed", nothing, nothing},
  };
  SyncStats changes, whole;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.on_server(*a_);
    step.on_puller(*b_);
    step.on_puller(c);
    for (Node* n : {a_.get(), b_.get(), &c}) n->rescan();
    ASSERT_TRUE(db::set_pull_position(c.db_path, a_->id(), std::nullopt));
    changes = b_->pull_from(*a_);
    whole = c.pull_from(*a_);
    EXPECT_EQ(outcome(changes, *b_), outcome(whole, c));
    for (const auto& [path, there] : step.then_on_puller) {
      EXPECT_EQ(fs::exists(b_->vault / path), there) << path;
      EXPECT_EQ(fs::exists(c.vault / path), there) << path;
    }
  }
  // The last pulls were a change list and the whole manifest indeed.
  EXPECT_EQ(changes.unchanged, 0u);
  EXPECT_EQ(whole.unchanged, 9u);
}

// A change list continues only from the manifest it was counted in: a
// server whose counter went back, whose database is another, or that was
// restored from a backup answers every row, and the puller misses nothing.
TEST_F(DocumentPullTest, AServerThatStartedOverIsPulledWhole) {
  const auto run_sql = [&](const std::string& sql) {
    auto conn = db::open_store(a_->db_path);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec(sql));
  };
  const std::string backup = (dir_ / "a-backup.db").string();
  const std::string passphrase = "a backup, 1 of 1";
  struct Case {
    const char* name;
    std::function<void()> before;  // ahead of the changes the puller gets
    std::function<void()> reset;   // after a change it did not get
  };
  const std::vector<Case> cases = {
      {"the counter went back", [] {},
       [&] { run_sql("UPDATE sync_manifest SET change_seq = 1; UPDATE sync_manifest_state SET generation = 1"); }},
      {"another database", [] {},
       [&] { run_sql("UPDATE sync_manifest SET change_seq = 1; UPDATE sync_manifest_state SET token = 'another'"); }},
      {"restored from a backup",
       [&] { ASSERT_TRUE(db::crypto::backup_database(a_->db_path, backup, passphrase)); },
       [&] {
         auto restored = db::crypto::restore_database(a_->db_path, backup, passphrase,
                                                      [](const std::string&, const std::string&) { return true; });
         ASSERT_TRUE(restored.has_value()) << restored.error();
         fs::remove(*restored);
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    c.before();
    // The puller's position lies a few changes on.
    for (int i = 0; i < 3; ++i) a_->write(fmt::format("r{}-{}.md", round, i), "pulled", 1'700'000'000);
    a_->rescan();
    EXPECT_EQ(b_->pull_from(*a_).downloaded.size(), 3u);
    ASSERT_TRUE(db::get_pull_position(b_->db_path, a_->id()).value());
    for (int i = 0; i < 3; ++i) fs::remove(a_->vault / fmt::format("r{}-{}.md", round, i));
    a_->write(fmt::format("after-{}.md", round), "after the reset", 1'700'000'000);
    a_->rescan();
    c.reset();
    db::close_idle_connections();
    a_->rescan();
    EXPECT_EQ(b_->pull_from(*a_).downloaded, Paths{fmt::format("after-{}.md", round)});
  }
}

// Peers of either age: a server that never reads the request answers the
// array, which pulls as before (and leaves no position behind); a puller
// that sends nothing gets the array from this server.
TEST_F(DocumentPullTest, OlderPeersStillPullAndAreServed) {
  test_support::SyncNodeSetup older_server{
      .vault = true, .serve = [](test_support::SyncHandlers& handlers, const test_support::SyncNode& node) {
        handlers[std::string(kManifestProtocol)] =
            [db_path = node.db_path, store = node.store](
                std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, std::string>> {
          auto entries = build_manifest_answer(db_path, *store);
          if (!entries) co_return std::unexpected(entries.error());
          const std::string json = write_manifest_answer(*entries);
          co_return co_await serve_answer_frame(*c, "manifest", json);
        };
        test_support::serve_blobs(handlers, node);
      }};
  Node older(dir_ / "older", std::move(older_server));
  older.pair_with(*b_);
  b_->pair_with(older);
  older.write("x.md", "x", 1'700'000'000);
  older.rescan();
  EXPECT_EQ(b_->pull_from(older).downloaded, Paths{"x.md"});
  older.write("x.md", "x, edited", 1'700'000'100);
  older.write("y.md", "y", 1'700'000'100);
  older.rescan();
  const auto again = b_->pull_from(older);
  EXPECT_EQ(again.downloaded, (Paths{"x.md", "y.md"}));
  EXPECT_EQ(db::get_pull_position(b_->db_path, older.id()).value(), std::nullopt);

  a_->write("z.md", "z", 1'700'000'000);
  a_->rescan();
  auto payload = b_->endpoint->run<std::expected<std::string, std::string>>(
      [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
        auto connection = co_await b_->endpoint->connect(a_->addr(), std::string(kManifestProtocol));
        if (!connection) co_return std::unexpected(connection.error());
        auto answer = co_await read_answer_frame(**connection, "manifest");
        co_await (*connection)->close(0, "done");
        co_return answer;
      });
  ASSERT_TRUE(payload.has_value()) << payload.error();
  auto entries = build_manifest_answer(a_->db_path, *a_->store);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*payload, write_manifest_answer(*entries));
}

}  // namespace

namespace {

using test_support::SmallFileSystem;

// Every name below `folder`.
std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out.push_back(fs::relative(entry.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The disk fills during a pull (the folder, the blob store and the database
// share a small file system): what does not fit fails with the system's
// text, nothing of it stays under its name or beside it, the rest installs,
// the database stays sound (both engine checks), and once there is room the
// next pull brings the rest.
TEST(DocumentPullDiskFull, WhatDoesNotFitFailsCleanlyAndArrivesOnceThereIsRoom) {
  struct Case {
    const char* what;
    std::optional<std::uintmax_t> room;  // filled up before the pull but for this many bytes
    Paths first_downloaded;
    Paths then_downloaded;  // a file whose record failed after it was whole in place counts as unchanged
    // Files install side by side: the small file's record may be written
    // while the large one still fills the disk, and then fails as full too.
    bool first_may_fail = false;
  } cases[] = {
      {"a file larger than the room left", std::nullopt, {"notes/small.md"}, {"media/large.bin"}, true},
      {"room for the small file but not for its record", 3 * 4096, {}, {"media/large.bin"}},
      {"a disk already full", 0, {}, {"media/large.bin", "notes/small.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    test_support::ScopedEnv key_env("VELMORANT_DB_KEY_FILE", (dir / "db.key").string());
    SmallFileSystem small(dir / "small", "8m");
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs mount here (needs root)";
    {
      Node a(dir / "a"), b(dir / "small" / "b");
      a.pair_with(b);
      b.pair_with(a);
      // Larger than the whole small file system.
      std::string large(9 << 20, '\0');
      for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 253);
      a.write("notes/small.md", "fits", 1'700'000'000);
      a.write("media/large.bin", large, 1'700'000'000);
      a.rescan();
      if (c.room) test_support::fill_up(dir / "small" / "filler", *c.room);

      auto full = pull::pull_documents(BlobsClient{b.store, b.endpoint}, b.db_path, b.vault.string(), a.id());
      if (full) {
        const bool small_failed = std::any_of(full->failed.begin(), full->failed.end(),
                                              [](const std::string& f) { return f.starts_with("notes/small.md: "); });
        if (!(c.first_may_fail && small_failed && full->downloaded.empty())) {
          EXPECT_EQ(full->downloaded, c.first_downloaded);
        }
        EXPECT_TRUE(std::any_of(full->failed.begin(), full->failed.end(),
                                [](const std::string& f) { return f.starts_with("media/large.bin: "); }));
        for (const auto& failure : full->failed)
          EXPECT_TRUE(failure.find("No space left on device") != std::string::npos ||
                      failure.find("disk is full") != std::string::npos)
              << failure;
      } else {
        EXPECT_TRUE(c.room) << full.error();
        EXPECT_NE(full.error().find("full"), std::string::npos) << full.error();
      }
      const auto vault = names_below(b.vault);
      EXPECT_TRUE(std::find(vault.begin(), vault.end(), "media/large.bin") == vault.end());
      if (fs::exists(b.vault / "notes/small.md")) {
        EXPECT_EQ(read_all(b.vault / "notes/small.md"), "fits");
      }
      for (const auto& name : vault) EXPECT_FALSE(name.ends_with(".velmorant-sync-tmp")) << name;
      for (const auto& name : names_below(b.store->folder())) EXPECT_TRUE(parse_blob_hash(name).has_value()) << name;
      auto row = db::get_manifest_entry(b.db_path, "media/large.bin");
      ASSERT_TRUE(row.has_value());
      EXPECT_FALSE(row->has_value());
      db::close_idle_connections();
      EXPECT_EQ(test_support::database_problems(b.db_path), std::vector<std::string>{});

      fs::remove(dir / "small" / "filler");
      ASSERT_TRUE(small.grow("64m"));
      auto roomy = b.pull_from(a);
      EXPECT_EQ(roomy.downloaded, c.then_downloaded);
      EXPECT_TRUE(roomy.failed.empty());
      EXPECT_EQ(read_all(b.vault / "media/large.bin"), large);
      EXPECT_EQ(read_all(b.vault / "notes/small.md"), "fits");
      db::close_idle_connections();
      EXPECT_EQ(test_support::database_problems(b.db_path), std::vector<std::string>{});
    }
    db::close_idle_connections();
  }
}

}  // namespace
