// The copy set aside before a vault file is replaced: read and written beneath
// the vault, never through a link that leads elsewhere.
#include "mirrors/backup_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  // Binary mode keeps the bytes as stored, so the comparisons below see exactly what was copied.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every copy below `folder`, wherever it landed.
int copies_below(const fs::path& folder) {
  int n = 0;
  // The iterator does not enter folders that are symbolic links, so a copy is counted at its real
  // place only. A copy that landed in the outside folder is still found, because callers start
  // from the temporary folder that holds both.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().find(".before-overwrite-") != std::string::npos) ++n;
  return n;
}

class BackupCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(vault_ / "notes");
    fs::create_directories(outside_);
    std::ofstream(outside_ / "plan.md") << "outside";
  }
  test_support::TempDir dir_;
  // Built from dir_, so dir_ must stay declared above this member and outside_.
  const fs::path vault_ = dir_.path() / "vault";
  const fs::path outside_ = dir_.path() / "outside";
};

TEST_F(BackupCopy, CopiesAFileInTheVaultAndNothingWhenThereIsNone) {
  std::ofstream(vault_ / "notes" / "plan.md") << "v1";
  ::chmod((vault_ / "notes" / "plan.md").c_str(), 0600);
  // The result has two layers: the outer one is false on an error, the inner one is empty when
  // there was nothing to copy. Both are tested before the path is read.
  auto copy = mirrors::backup_before_overwrite(vault_, vault_ / "notes" / "plan.md");
  ASSERT_TRUE(copy && *copy) << (copy ? "" : vault::to_string(copy.error()));
  EXPECT_EQ((*copy)->parent_path(), vault_ / "notes");
  EXPECT_EQ(read_all(**copy), "v1");
  // The source was set to 0600 above, so a copy made with wider default permissions would fail
  // here.
  EXPECT_EQ(fs::status(**copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The first path lacks only the file, the second its folder as well. Both count as success
  // without a copy, not as an error.
  for (const fs::path& missing : {vault_ / "notes" / "none.md", vault_ / "gone" / "none.md"}) {
    auto none = mirrors::backup_before_overwrite(vault_, missing);
    ASSERT_TRUE(none) << missing;
    EXPECT_FALSE(*none) << missing;
  }
}

TEST_F(BackupCopy, ALinkOutOfTheVaultIsRefusedAndNothingIsReadOrWrittenThere) {
  // Opening a FIFO for reading normally blocks until a writer comes, so a backup that opened it
  // that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((vault_ / "pipe.md").c_str(), 0600), 0);
  const std::string file_link = "the file is a symbolic link, which is not followed";
  // Where the kernel has openat2 a folder link may lead within the vault; elsewhere none is followed.
  const std::string folder_link = "a link on its path leads outside the vault folder";
  const std::string any_folder_link = "a folder on its path is a symbolic link, which is not followed";
  const struct {
    const char* label;
    fs::path link;     // made before the copy, when not empty
    // A relative target is resolved from the folder holding the link: from vault/notes,
    // ../../outside climbs to the temporary folder and lands in outside.
    fs::path link_to;
    fs::path file;     // what is backed up
    std::string why;
  } cases[] = {
      {"the file is a link to one outside", vault_ / "notes" / "plan.md", outside_ / "plan.md",
       vault_ / "notes" / "plan.md", file_link},
      {"a folder on the way is a link out", vault_ / "away", outside_, vault_ / "away" / "plan.md", folder_link},
      {"a relative folder link out", vault_ / "notes" / "up", "../../outside", vault_ / "notes" / "up" / "plan.md",
       folder_link},
      {"a path not below the vault", {}, {}, outside_ / "plan.md", "the file is not inside the vault folder"},
      {"a FIFO", {}, {}, vault_ / "pipe.md", "not a regular file"},
  };
  for (const auto& c : cases) {
    if (!c.link.empty()) fs::create_symlink(c.link_to, c.link);
    auto copy = mirrors::backup_before_overwrite(vault_, c.file);
    ASSERT_FALSE(copy) << c.label;
    const std::string error = vault::to_string(copy.error());
    const std::string head = "Failed to back up existing file before overwrite: ";
    EXPECT_TRUE(error.find(head + c.why) != std::string::npos ||
                (c.why == folder_link && error.find(head + any_folder_link) != std::string::npos))
        << c.label << ": " << error;
    // Counts below the whole temporary folder, so a copy written through the link into outside is
    // caught too.
    EXPECT_EQ(copies_below(dir_.path()), 0) << c.label;
    // Removes the link itself, not its target, so the next case starts from the same tree.
    if (!c.link.empty()) fs::remove(c.link);
  }
  EXPECT_EQ(read_all(outside_ / "plan.md"), "outside");
}

TEST_F(BackupCopy, DroppingACopyThroughAFolderSwappedForALinkRemovesNothingOutside) {
  std::ofstream(vault_ / "notes" / "plan.md") << "v1";
  auto copy = mirrors::backup_before_overwrite(vault_, vault_ / "notes" / "plan.md");
  ASSERT_TRUE(copy && *copy);
  const fs::path name = (*copy)->filename();
  // Put a file with the copy's own name outside: once notes is a link, the copy's path leads to
  // this file, and a drop that follows links would delete it.
  std::ofstream(outside_ / name) << "outside";
  fs::rename(vault_ / "notes", vault_ / "was-notes");
  fs::create_directory_symlink(outside_, vault_ / "notes");
  mirrors::drop_backup_copy(vault_, *copy);
  EXPECT_TRUE(fs::exists(outside_ / name));
  // Take the link away and put the real folder back, so the same path leads to the copy again. The
  // second drop then shows that the copy can be removed by this path, and that it was the link
  // that stopped the first.
  fs::remove(vault_ / "notes");
  fs::rename(vault_ / "was-notes", vault_ / "notes");
  mirrors::drop_backup_copy(vault_, *copy);
  EXPECT_FALSE(fs::exists(**copy));
  EXPECT_TRUE(fs::exists(vault_ / "notes" / "plan.md"));
}

}  // namespace
