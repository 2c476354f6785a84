/*
 * Runs the folder walk over real trees and checks what its callback sees, how the callback's
 * answer steers it, and how it copes with folders that vanish or lie too deep for a single system
 * call. The callback gets each entry with its type before the walk goes into a folder, so it can
 * skip or stop in time. The last test covers opening files, where special files have to be refused
 * without waiting on them.
 */
#include "vault/folder_walk.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/deep_folder.hpp"
#include "support/test_support.hpp"
#include "vault/fingerprint.hpp"
#include "vault/long_paths.hpp"
#include "vault/regular_file.hpp"

namespace {

namespace fs = std::filesystem;
using vault::WalkEntry;
using vault::WalkEntryType;
using vault::WalkStep;
using test_support::TempDir;

// Makes the parent folders first, so a test can lay out a tree by naming just its files.
void write_all(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  test_support::write_all(path, content);
}

std::map<std::string, WalkEntryType> walk(const fs::path& root) {
  std::map<std::string, WalkEntryType> seen;
  vault::walk_folder(root, [&](const WalkEntry& entry) {
    // The relative path is worked out from the text alone, so a link is listed under its own name
    // and not under its target's.
    seen.emplace(entry.path.lexically_relative(root).string(), entry.type);
    return WalkStep::next;
  });
  return seen;
}

TEST(FolderWalk, ReportsFilesFoldersAndLinksButNeverSpecialFilesOrIgnoredOrUndecodableNames) {
  TempDir dir;
  const fs::path root = dir / "vault";
  write_all(root / "a.md", "a");
  write_all(root / "sub" / "b.md", "b");
  write_all(root / "node_modules" / "dep.md", "dep");
  // A lone byte E9 is not valid UTF-8. The folder is left out together with its content, so
  // inside.md must be missing as well.
  write_all(root / "caf\xe9" / "inside.md", "latin-1 folder name");
  write_all(root / "caf\xe9.md", "latin-1 file name");
  // The link is reported as a link and not followed; otherwise link/b.md would appear in the
  // result.
  fs::create_symlink(root / "sub", root / "link");
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "s.sock").string();
  // A socket address has a small fixed field for its path (108 bytes on Linux), and the closing
  // NUL must fit too, hence less than and not equal.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // Binding is what creates the socket file in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  // The root itself is not reported, and neither are the pipe and the socket.
  const std::map<std::string, WalkEntryType> expected = {{"a.md", WalkEntryType::regular_file},
                                                         {"sub", WalkEntryType::directory},
                                                         {"sub/b.md", WalkEntryType::regular_file},
                                                         {"link", WalkEntryType::symlink}};
  EXPECT_EQ(walk(root), expected);
  ::close(sock);
}

TEST(FolderWalk, AFolderThatCannotBeReadEndsOnlyItsOwnBranch) {
  TempDir dir;
  const fs::path root = dir / "vault";
  for (const char* name : {"one", "two", "three", "four"}) write_all(root / name / "note.md", name);
  write_all(root / "top.md", "top");
  // The first folder met is gone by the time the walk would enter it.
  std::string removed;
  std::map<std::string, int> files;
  vault::walk_folder(root, [&](const WalkEntry& entry) {
    // The callback runs before the folder is opened, so deleting it here makes the opening fail.
    // The order of entries is up to the file system, so the name is noted for the checks below.
    if (entry.type == WalkEntryType::directory && removed.empty()) {
      removed = entry.path.filename().string();
      fs::remove_all(entry.path);
      return WalkStep::next;
    }
    if (entry.type == WalkEntryType::regular_file) ++files[entry.path.lexically_relative(root).string()];
    return WalkStep::next;
  });
  ASSERT_FALSE(removed.empty());
  // Three remaining notes and top.md. A walk that gave up at the missing folder would find fewer.
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files.count("top.md"), 1u);
  EXPECT_EQ(files.count(removed + "/note.md"), 0u);
}

TEST(FolderWalk, SkipChildrenAndStop) {
  TempDir dir;
  const fs::path root = dir / "vault";
  write_all(root / "skipped" / "x.md", "x");
  write_all(root / "skipped" / "deeper" / "y.md", "y");
  int visits = 0;
  vault::walk_folder(root, [&](const WalkEntry& entry) {
    ++visits;
    return entry.type == WalkEntryType::directory ? WalkStep::skip_children : WalkStep::next;
  });
  // The folder is the one entry seen; its file and its subfolder are both passed over.
  EXPECT_EQ(visits, 1);
  write_all(root / "a.md", "a");
  visits = 0;
  // The root now has two entries, so a single visit shows that stopping also ends the rest of the
  // same folder.
  vault::walk_folder(root, [&](const WalkEntry&) {
    ++visits;
    return WalkStep::stop;
  });
  EXPECT_EQ(visits, 1);
}

// Below a path longer than the system's limit no call takes the path whole;
// the walk still reaches every folder and file there, and their metadata is
// still read, so ingestion can tell such a file apart and say why it is not
// indexed.
TEST(FolderWalk, ReachesFilesBelowAPathLongerThanTheSystemLimit) {
  TempDir dir;
  const fs::path root = dir / "vault";
  write_all(root / "near.md", "near");
  // 40 folders of 120 bytes: the deepest path is well past the limit.
  test_support::DeepFolder deep(root / "top", std::string(120, 'd'), 40);
  // Each level adds 121 bytes with its slash, 4,840 for the 40 levels, against a limit of 4096 on
  // Linux.
  ASSERT_TRUE(deep.made());
  const std::string far = deep.write("far.md", "far below");
  ASSERT_FALSE(far.empty());
  ASSERT_TRUE(vault::beyond_path_limit(far));
  ASSERT_GT(far.size(), vault::kPathLimitBytes);
  struct stat plain{};
  // Proves that the path really is too long for a plain call. Without this, the checks below could
  // pass without touching the long-path code.
  ASSERT_NE(::lstat(far.c_str(), &plain), 0) << "the system took the long path whole";
  ASSERT_EQ(errno, ENAMETOOLONG);

  std::vector<std::string> files;
  std::size_t folders = 0;
  int errors = 0;
  vault::walk_folder(
      root,
      [&](const WalkEntry& entry) {
        if (entry.type == WalkEntryType::regular_file) files.push_back(entry.path.string());
        // A comparison that holds adds 1, so this counts folders.
        folders += entry.type == WalkEntryType::directory;
        return WalkStep::next;
      },
      [&](const fs::path&, const std::error_code&) { ++errors; });
  // The walk promises no order, so the paths are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{(root / "near.md").string(), far}));
  // The 40 long-named folders and top above them.
  EXPECT_EQ(folders, 41u);
  EXPECT_EQ(errors, 0);

  struct stat st{};
  ASSERT_EQ(vault::stat_any_length(far, st, false), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The text "far below" is nine bytes.
  EXPECT_EQ(vault::file_fingerprint(far).size, 9);
  EXPECT_FALSE(vault::file_fingerprint(far).last_modified.empty());
  // Failures come back as the error number itself, and they keep the usual difference between a
  // missing name and a path that runs through a file.
  EXPECT_EQ(vault::stat_any_length(deep.path() + "/missing.md", st, false), ENOENT);
  EXPECT_EQ(vault::stat_any_length(far + "/below-a-file", st, false), ENOTDIR);
}

TEST(RegularFile, OpensOnlyRegularFilesAndNeverBlocksOnAFifo) {
  TempDir dir;
  write_all(dir / "a.txt", "text");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  EXPECT_TRUE(vault::open_regular_file((dir / "a.txt").string()).has_value());
  // Without a writer, a blocking open of the FIFO would never return.
  auto fifo = vault::open_regular_file((dir / "pipe.txt").string());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().text, "not a regular file");
  // A refusal because of the file's kind must not look like a shortage of descriptors, which is a
  // different condition for a caller.
  EXPECT_FALSE(fifo.error().out_of_descriptors());
  // Linux lets a folder be opened for reading, so the refusal has to come from a check of its
  // type.
  auto folder = vault::open_regular_file(dir.path().string());
  ASSERT_FALSE(folder.has_value());
  auto missing = vault::open_regular_file((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().number, ENOENT);
}

}  // namespace
