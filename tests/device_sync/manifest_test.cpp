#include "device_sync/manifest.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "db/files/watch_roots.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/local_change.hpp"
#include "platform/current_paths.hpp"
#include "support/index_fixture.hpp"
#include "support/permissions.hpp"

namespace {

namespace fs = std::filesystem;
namespace manifest = device_sync::manifest;
using test_support::IndexTest;

TEST(ManifestPaths, RelativePathsMirrorsAndConflictCopies) {
  EXPECT_EQ(manifest::relative_path_under("/v/root", "/v/root/a/b.md"), "a/b.md");
  EXPECT_EQ(manifest::relative_path_under("/v/root/", "/v/root/a.md"), "a.md");
  EXPECT_EQ(manifest::relative_path_under("/v/root", "/v/root"), "");
  EXPECT_EQ(manifest::relative_path_under("/v/root", "/v/rootx/a.md"), std::nullopt);
  EXPECT_EQ(manifest::relative_path_under("/v/root", "/v/other/a.md"), std::nullopt);
  EXPECT_EQ(manifest::relative_path_under("/v/root", "/v/root/bad\xff/a.md"), std::nullopt);

  const std::pair<const char*, bool> mirrors[] = {
      {"tasks/a.md", true},   {"tasks/2024/a.md", true}, {"outcomes/x.md", true}, {"tasks", false},
      {"tasks/", false},      {"tasks//a.md", false},    {"Tasks/a.md", false},   {"tasks.md", false},
      {"notes/tasks/a.md", false}};
  for (const auto& [path, expected] : mirrors) EXPECT_EQ(manifest::is_task_mirror_path(path), expected) << path;

  const std::pair<const char*, bool> copies[] = {
      {"report.md.conflict", true},  {"d/report.md.conflict.1700000000", true}, {"a.conflict.b", true},
      {"conflict.md", false},        {"x.conflicts", false},                    {"conflict", false},
      {"x.conflict.old/f.md", false}};
  for (const auto& [path, expected] : copies) EXPECT_EQ(manifest::is_conflict_copy_path(path), expected) << path;
}

TEST(ManifestPaths, HashIsBlake3OfTheBytes) {
  test_support::TempDir dir;
  test_support::write_all(dir / "abc", "abc");
  // The published BLAKE3 test value of "abc".
  EXPECT_EQ(manifest::hash_file(dir / "abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_FALSE(manifest::hash_file(dir / "missing").has_value());
}

class ManifestTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    fs::create_directories(root_);
    auto added = db::add_watch_root(db_path_, root_.string());
    ASSERT_TRUE(added.has_value()) << added.error().detail;
  }
  void TearDown() override {
    // Folders a test made unreadable must be removable.
    std::error_code ec;
    for (auto& entry : fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }

  void write(const std::string& relative, const std::string& content, std::int64_t mtime = 1'700'000'000) {
    fs::create_directories((root_ / relative).parent_path());
    test_support::write_all(root_ / relative, content);
    set_mtime(relative, mtime);
  }
  void set_mtime(const std::string& relative, std::int64_t mtime) { set_mtime_ns(relative, mtime, 0); }
  void set_mtime_ns(const std::string& relative, std::int64_t seconds, std::int64_t nanoseconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / relative).c_str(), times, 0), 0);
  }
  timespec mtime_of(const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / relative).c_str(), &st), 0);
    return st.st_mtim;
  }
  // "path:live|dead" for every row.
  std::string rows() {
    std::string out;
    auto list = db::list_sync_manifest(db_path_, true);
    EXPECT_TRUE(list.has_value());
    if (!list) return "<error>";
    for (const auto& row : *list)
      out += row["relative_path"].get<std::string>() + (row["deleted_at"].is_null() ? ":live " : ":dead ");
    return out;
  }
  manifest::RefreshCounts refresh() {
    auto counts = manifest::refresh_sync_manifest(root_.string(), db_path_);
    EXPECT_TRUE(counts.has_value()) << counts.error();
    return counts.value_or(manifest::RefreshCounts{});
  }

  fs::path root_ = dir_ / "vault";
};

TEST_F(ManifestTest, RefreshFollowsTheFolderWithItsSkippingRules) {
  write("a.md", "a");
  write("notes/b.md", "b");
  write("tasks/t.md", "mirror");
  write("tasks.md", "not a mirror");
  write("notes/b.md.conflict", "copy");
  write("Node_Modules/x.js", "dep");
  write("notes/c.md.velmorant-sync-tmp", "partial");
  write("memory.db-wal", "db side file");
  fs::create_symlink(root_ / "a.md", root_ / "link.md");

  auto counts = refresh();
  EXPECT_EQ(counts.added, 3u);
  EXPECT_EQ(rows(), "a.md:live notes/b.md:live tasks.md:live ");
  EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'sync_manifest_root'"), root_.string());

  // Unchanged files are not hashed again; a touched file is rewritten.
  set_mtime("a.md", 1'700'000'100);
  counts = refresh();
  EXPECT_EQ(counts.updated, 1u);
  EXPECT_EQ(counts.unchanged, 2u);

  // A rename is a deletion plus a new file; the old path travels as a tombstone.
  fs::rename(root_ / "notes/b.md", root_ / "notes/renamed.md");
  fs::remove(root_ / "tasks.md");
  counts = refresh();
  EXPECT_EQ(counts.added, 1u);
  EXPECT_EQ(counts.deleted, 2u);
  EXPECT_EQ(rows(), "a.md:live notes/b.md:dead notes/renamed.md:live tasks.md:dead ");

  // Re-creating a deleted file brings its row back, counted as added.
  write("tasks.md", "again");
  EXPECT_EQ(refresh().added, 1u);
  EXPECT_EQ(rows(), "a.md:live notes/b.md:dead notes/renamed.md:live tasks.md:live ");

  // A conflict-copy row that got in by other means goes at the next refresh.
  ASSERT_TRUE(db::upsert_manifest_entry(db_path_, "a.md.conflict", "h", 1, 1));
  refresh();
  EXPECT_EQ(rows(), "a.md:live notes/b.md:dead notes/renamed.md:live tasks.md:live ");
}

// A database kept inside the folder that syncs, under a name of the user's:
// its files never get rows (the rows an earlier version wrote go without a
// tombstone), and the watcher's events for them are passed over unopened.
TEST_F(ManifestTest, TheDatabaseInsideTheFolderIsNeverOffered) {
  const std::string inside = (root_ / "vault.db").string();
  ASSERT_TRUE(db::init_database(inside).has_value());
  const auto before = platform::current_paths();
  platform::set_current_paths(inside, root_.string());
  write("a.md", "a");
  ASSERT_TRUE(db::upsert_manifest_entry(inside, "vault.db", "h", 1, 1));
  ASSERT_TRUE(db::upsert_manifest_entry(inside, "vault.db-wal", "h", 1, 1));
  auto counts = manifest::refresh_sync_manifest(root_.string(), inside);
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(counts->deleted, 0u);
  auto list = db::list_sync_manifest(inside, true);
  ASSERT_TRUE(list.has_value());
  std::string paths;
  for (const auto& row : *list) paths += row["relative_path"].get<std::string>() + " ";
  EXPECT_EQ(paths, "a.md ");
  for (const char* side : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(manifest::update_manifest_for_path(inside, inside + side, false)) << side;
  db::close_idle_connections();
  platform::set_current_paths(before ? before->db_path : "", before ? before->watch_path : "");
}

TEST_F(ManifestTest, WhatCouldNotBeReadNeverBecomesTombstones) {
  test_support::PermissionsBind permissions_bind;
  write("a.md", "a");
  write("locked/b.md", "b");
  write("locked/deep/c.md", "c");
  refresh();
  ASSERT_EQ(rows(), "a.md:live locked/b.md:live locked/deep/c.md:live ");

  // An unreadable subfolder: its rows stay, the rest is refreshed.
  fs::permissions(root_ / "locked", fs::perms::none);
  fs::remove(root_ / "a.md");
  auto counts = refresh();
  EXPECT_EQ(counts.deleted, 1u);
  EXPECT_EQ(rows(), "a.md:dead locked/b.md:live locked/deep/c.md:live ");
  fs::permissions(root_ / "locked", fs::perms::owner_all);

  // A missing (unmounted) sync folder fails before any row changes.
  fs::rename(root_, dir_ / "elsewhere");
  auto missing = manifest::refresh_sync_manifest(root_.string(), db_path_);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(rows(), "a.md:dead locked/b.md:live locked/deep/c.md:live ");
  fs::rename(dir_ / "elsewhere", root_);

  // A file that cannot be hashed ends the refresh before anything is tombstoned.
  fs::remove(root_ / "locked/b.md");
  write("z.md", "z");
  fs::permissions(root_ / "z.md", fs::perms::none);
  auto failed = manifest::refresh_sync_manifest(root_.string(), db_path_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("failed to hash " + (root_ / "z.md").string() + ": ", 0), 0u) << failed.error();
  EXPECT_EQ(rows(), "a.md:dead locked/b.md:live locked/deep/c.md:live ");
}

TEST_F(ManifestTest, AChangedSyncFolderReBasesTheRowsWithoutTombstones) {
  write("a.md", "a");
  refresh();
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  test_support::write_all(other / "b.md", "b");
  test_support::StdoutCapture out;
  auto counts = manifest::refresh_sync_manifest(other.string(), db_path_);
  const std::string text = out.text();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->added, 1u);
  EXPECT_EQ(counts->deleted, 0u);
  EXPECT_NE(text.find("[Velmorant] Device sync folder changed from " + root_.string() + " to " + other.string() +
                      ": re-based the sync manifest (1 row(s) dropped, none marked deleted)"),
            std::string::npos)
      << text;
  EXPECT_EQ(rows(), "b.md:live ");
}

TEST_F(ManifestTest, WatcherUpdatesOnePathAndNotesTheChange) {
  write("a.md", "a");
  const std::string path = (root_ / "a.md").string();
  const auto before = device_sync::last_local_change();
  EXPECT_TRUE(manifest::update_manifest_for_path(db_path_, path, false));
  EXPECT_GE(device_sync::last_local_change(), before);
  EXPECT_GT(device_sync::last_local_change(), 0);
  EXPECT_EQ(rows(), "a.md:live ");
  // The same file again: nothing to write.
  EXPECT_FALSE(manifest::update_manifest_for_path(db_path_, path, false));
  // Touching rewrites the row with the same hash.
  set_mtime("a.md", 1'700'000'500);
  EXPECT_TRUE(manifest::update_manifest_for_path(db_path_, path, false));
  EXPECT_EQ(scalar("SELECT mtime FROM sync_manifest"), "1700000500");

  // Skipped names and paths outside the folder never get rows.
  write("tasks/t.md", "t");
  write("x.md.conflict", "c");
  test_support::write_all(dir_ / "outside.md", "o");
  for (const fs::path& skipped : {root_ / "tasks/t.md", root_ / "x.md.conflict", dir_ / "outside.md"})
    EXPECT_FALSE(manifest::update_manifest_for_path(db_path_, skipped.string(), false)) << skipped;

  // A deletion tombstones the live row once.
  fs::remove(path);
  EXPECT_TRUE(manifest::update_manifest_for_path(db_path_, path, true));
  EXPECT_FALSE(manifest::update_manifest_for_path(db_path_, path, true));
  EXPECT_EQ(rows(), "a.md:dead ");
  EXPECT_GT(std::stoll(scalar("SELECT mtime FROM sync_manifest")), 1'700'000'500);
}

// The watcher tells a folder that went by its own name, and a folder that
// took a file's name as a change of that name: the rows of the files that
// went with them are tombstoned, those of neighbours whose names merely
// begin the same stay.
TEST_F(ManifestTest, AFolderThatWentOrTookAFilesNameTombstonesTheFilesThatWent) {
  for (const char* name : {"work/a.md", "work/deep/b.md", "work-notes.md", "work.md", "note.md"}) write(name, name);
  refresh();
  ASSERT_EQ(rows(), "note.md:live work-notes.md:live work.md:live work/a.md:live work/deep/b.md:live ");

  fs::rename(root_ / "work", dir_ / "work-moved-out");
  EXPECT_TRUE(manifest::update_manifest_for_path(db_path_, (root_ / "work").string(), true));
  EXPECT_EQ(rows(), "note.md:live work-notes.md:live work.md:live work/a.md:dead work/deep/b.md:dead ");
  EXPECT_FALSE(manifest::update_manifest_for_path(db_path_, (root_ / "work").string(), true));

  fs::remove(root_ / "note.md");
  fs::create_directories(root_ / "note.md");
  EXPECT_TRUE(manifest::update_manifest_for_path(db_path_, (root_ / "note.md").string(), false));
  EXPECT_EQ(rows(), "note.md:dead work-notes.md:live work.md:live work/a.md:dead work/deep/b.md:dead ");
}

// A rescan reads a file again only when its size, its mtime to the
// nanosecond or its inode moved since its hash was read, or when its mtime
// lay too close to that reading to vouch for anything. A file rewritten in
// place with size and mtime restored keeps its old hash: that is how the
// test sees that it was not read.
TEST_F(ManifestTest, ARescanReadsOnlyFilesWhoseSizeMtimeOrInodeMoved) {
  constexpr std::int64_t kSecond = 1'700'000'000;
  struct Case {
    const char* name;
    std::int64_t first_nsec;  // the mtime within kSecond at the first scan
    std::function<void(const std::string&)> change;
    bool read_again;
  };
  const auto rewrite = [&](const std::string& name, const std::string& content, std::int64_t nsec) {
    test_support::write_all(root_ / name, content);
    set_mtime_ns(name, kSecond, nsec);
  };
  const Case cases[] = {
      {"untouched", 100, [](const std::string&) {}, false},
      {"same-size-mtime-restored", 100, [&](const std::string& n) { rewrite(n, "BBBB", 100); }, false},
      {"same-size-same-second", 100, [&](const std::string& n) { rewrite(n, "BBBB", 900); }, true},
      {"longer-mtime-restored", 100, [&](const std::string& n) { rewrite(n, "BBBBB", 100); }, true},
      {"replaced-by-another-inode", 100,
       [&](const std::string& n) {
         rewrite(n + ".new", "BBBB", 100);
         fs::rename(root_ / (n + ".new"), root_ / n);
       },
       true},
  };
  for (const auto& c : cases) {
    write(c.name, "AAAA");
    set_mtime_ns(c.name, kSecond, c.first_nsec);
  }
  // Written just now: its mtime is within the file system's granularity of
  // the scan, so even a rewrite that restores everything is read again.
  fs::create_directories(root_);
  test_support::write_all(root_ / "recent", "AAAA");
  const timespec recent = mtime_of("recent");

  EXPECT_EQ(refresh().added, std::size(cases) + 1);
  const auto hash_of_row = [&](const std::string& name) {
    auto row = db::get_manifest_row(db_path_, name);
    EXPECT_TRUE(row.has_value() && row->has_value()) << name;
    return row && *row ? (*row)->content_hash : std::string();
  };
  const std::string old_hash = hash_of_row("untouched");
  for (const auto& c : cases) c.change(c.name);
  test_support::write_all(root_ / "recent", "BBBB");
  set_mtime_ns("recent", recent.tv_sec, recent.tv_nsec);

  const auto counts = refresh();
  std::size_t read_again = 1;  // "recent"
  for (const auto& c : cases) {
    EXPECT_EQ(hash_of_row(c.name), c.read_again ? *manifest::hash_file(root_ / c.name) : old_hash) << c.name;
    read_again += c.read_again;
  }
  EXPECT_EQ(hash_of_row("recent"), *manifest::hash_file(root_ / "recent"));
  EXPECT_EQ(counts.updated, read_again);
  EXPECT_EQ(counts.unchanged, std::size(cases) + 1 - read_again);

  // The watcher's update of one path follows the same rule.
  write("watched", "AAAA");
  set_mtime_ns("watched", kSecond, 100);
  const std::string watched = (root_ / "watched").string();
  EXPECT_TRUE(manifest::update_manifest_for_path(db_path_, watched, false));
  rewrite("watched", "BBBB", 100);
  EXPECT_FALSE(manifest::update_manifest_for_path(db_path_, watched, false));
  rewrite("watched", "BBBB", 900);
  EXPECT_TRUE(manifest::update_manifest_for_path(db_path_, watched, false));
  EXPECT_EQ(hash_of_row("watched"), *manifest::hash_file(watched));
}

TEST_F(ManifestTest, FilesOverTheCapKeepTheirRowAndAreNeverTombstoned) {
  write("big.bin", "small at first");
  refresh();
  const std::string before = scalar("SELECT content_hash || size FROM sync_manifest");
  // Sparse: the size counts, not the blocks.
  ::truncate((root_ / "big.bin").c_str(), manifest::kMaxManifestFileSize + 1);
  auto counts = refresh();
  EXPECT_EQ(counts.skipped_for_size, 1u);
  EXPECT_EQ(counts.deleted, 0u);
  EXPECT_EQ(scalar("SELECT content_hash || size FROM sync_manifest"), before);
  EXPECT_FALSE(manifest::update_manifest_for_path(db_path_, (root_ / "big.bin").string(), false));

  ::truncate((root_ / "big.bin").c_str(), manifest::kMaxManifestFileSize);
  EXPECT_EQ(refresh().updated, 1u);
  EXPECT_EQ(scalar("SELECT size FROM sync_manifest"), std::to_string(manifest::kMaxManifestFileSize));
}

// A file that changes while it is hashed gets no row from that reading: a
// row's hash, size and time always describe one version of the file (the
// change has an event of its own, which writes the row). A file that grows
// past the cap meanwhile is not read beyond the size it had.
TEST_F(ManifestTest, AFileThatChangesWhileItIsHashedKeepsTheRowOfAVersionItHad) {
  const std::string big = (root_ / "big.bin").string();
  struct Case {
    const char* name;
    std::int64_t size_before;                           // a sparse file of this size
    std::function<void(const fs::path&)> meanwhile;     // while it is hashed
  };
  const auto grow_to = [](std::int64_t size) { return [size](const fs::path& p) { ::truncate(p.c_str(), size); }; };
  const std::vector<Case> cases = {
      {"grows past the cap", manifest::kMaxManifestFileSize, grow_to(manifest::kMaxManifestFileSize + 1)},
      {"grows below the cap", 4096, grow_to(8192)},
      {"keeps its size, gets a new time", 4096,
       [](const fs::path& p) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'900, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
      {"is replaced by another file", 4096,
       [](const fs::path& p) {
         test_support::write_all(p.string() + ".new", std::string(4096, 'x'));
         fs::rename(p.string() + ".new", p);
       }},
  };
  for (const bool rescan : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (rescan ? ", in a rescan" : ", at an event"));
      ASSERT_TRUE(db::clear_sync_manifest(db_path_));
      write("big.bin", "");
      ASSERT_EQ(::truncate(big.c_str(), c.size_before), 0);
      set_mtime("big.bin", 1'700'000'000);
      int hashed = 0;
      manifest::before_hash_hook.set([&](const fs::path& p) {
        if (p == big && hashed++ == 0) c.meanwhile(p);
      });
      if (rescan)
        refresh();
      else
        EXPECT_FALSE(manifest::update_manifest_for_path(db_path_, big, false));
      manifest::before_hash_hook.reset();
      EXPECT_EQ(hashed, 1);
      EXPECT_EQ(rows(), "");
      // The event of the change reads the file as it now is (one over the
      // cap is not read at all).
      struct stat now {};
      ASSERT_EQ(::stat(big.c_str(), &now), 0);
      const bool over_cap = now.st_size > manifest::kMaxManifestFileSize;
      EXPECT_EQ(manifest::update_manifest_for_path(db_path_, big, false), !over_cap);
      if (over_cap) continue;
      auto row = db::get_manifest_row(db_path_, "big.bin");
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->size, now.st_size);
      EXPECT_EQ((*row)->mtime, now.st_mtim.tv_sec);
      EXPECT_EQ((*row)->content_hash, manifest::hash_file(big));
    }
  }
}

}  // namespace
