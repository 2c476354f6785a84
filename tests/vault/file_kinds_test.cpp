/*
 * Decides from names and file contents how a vault treats a file: which kind it is, whether it is
 * passed over, whether it belongs to the database, and whether it changed. The extension and
 * ignore tables work on path text alone, so their paths need not exist; the other file tests build
 * real files in a temporary folder. One test swaps the process-wide current paths and has to
 * restore them, since should_ignore_path reads them on each call.
 */
#include "vault/file_kinds.hpp"
#include "vault/fingerprint.hpp"
#include "vault/ignore_rules.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>

#include <optional>
#include <string>

#include "platform/current_paths.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::TempDir;
using test_support::write_all;

TEST(FileKinds, CodeAndSupportedExtensions) {
  // The extension is what follows the last dot of the file name, in any case. A name that merely
  // starts with a dot has none, a dot in a folder name does not count, and a.tar.gz is judged by
  // gz.
  struct Case {
    const char* path;
    bool code;
    bool supported;
  };
  const Case cases[] = {
      {"/v/main.rs", true, true},      {"/v/Main.CPP", true, true},     {"/v/notes.MD", false, true},
      {"/v/deck.pptx", false, true},   {"/v/song.flac", false, true},   {"/v/photo.jpeg", false, false},
      {"/v/archive.zip", false, false}, {"/v/.md", false, false},        {"/v/Makefile", false, false},
      {"/v/settings.conf", true, true}, {"/v.d/readme", false, false},   {"/v/a.tar.gz", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault::is_code_file(c.path), c.code) << c.path;
    EXPECT_EQ(vault::is_supported_file(c.path), c.supported) << c.path;
  }
}

TEST(FileKinds, IgnoreRules) {
  struct Case {
    const char* path;
    bool ignored;
  };
  // Folder names match whole and in any case, so "buildings" is not "build", and they count just
  // above the last component. The lock file needs both its ".~lock." start and its closing "#".
  const Case cases[] = {
      {"/v/node_modules/pkg/readme.md", true},
      {"/v/a/Node_Modules/b/c.md", true},
      {"/v/node_modules", false},  // the folder itself is not ignored by the path test
      {"/build/notes/a.md", true}, // folders above the vault count too
      {"/v/Gemfile.lock", true},
      {"/v/MEMORY.DB", true},
      {"/v/memory.db.bak", false},
      {"/v/Memory.DB.Before-Restore-20250101", true},
      {"/v/report.before-overwrite-2025.md", true},
      {"/v/.~lock.report.odt#", true},
      {"/v/.~lock.report.odt", false},
      {"/v/~$report.docx", true},
      {"/v/a.VELMORANT-SYNC-TMP", true},
      {"/v/notes/..", false},
      {"/v/buildings/a.md", false},
      {"/v/docs/a.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vault::should_ignore_path(c.path), c.ignored) << c.path;
}

TEST(FileKinds, DatabaseAndItsSideFilesAreRecognisedBeforeTheyExist) {
  TempDir dir;
  const std::string db = (dir / "memory.db").string();
  write_all(db, "db");
  // The side files are not on disk, so a match cannot depend on opening them. The "./" spelling
  // must still lead to the same file.
  for (const char* name : {"memory.db", "memory.db-wal", "memory.db-shm", "memory.db-journal", "./memory.db-wal"})
    EXPECT_TRUE(vault::is_database_file(db, dir / name)) << name;
  // Case counts here, unlike in the ignore rules, where MEMORY.DB matches too.
  for (const char* name : {"memory.db-x", "Memory.db", "notes.md"})
    EXPECT_FALSE(vault::is_database_file(db, dir / name)) << name;
  // Through a link to the folder as well.
  std::filesystem::create_directories(dir / "real");
  // The link leads back to the temporary folder, so the path below it names the same side file by
  // a detour that comparing text would miss.
  std::filesystem::create_directory_symlink(dir.path(), dir / "real" / "alias");
  EXPECT_TRUE(vault::is_database_file(db, dir / "real" / "alias" / "memory.db-shm"));
}

// The database kept in the watched folder under a name of the user's is
// passed over like memory.db, and only the one the system works on now.
TEST(FileKinds, TheCurrentDatabaseIsIgnoredWhateverItsName) {
  TempDir dir;
  // The current paths belong to the whole process. They are kept here because a later test would
  // otherwise run with this folder's database.
  const auto before = platform::current_paths();
  const std::string db = (dir / "vault.db").string();
  write_all(db, "db");
  platform::set_current_paths(db, dir.path().string());
  // A match needs the same folder and the exact name or one of the three side endings. The same
  // name in another folder, or a longer name such as vault.db.md, is an ordinary file.
  const std::pair<std::string, bool> cases[] = {
      {db, true},
      {db + "-wal", true},
      {db + "-shm", true},
      {db + "-journal", true},
      {(dir / "sub" / "vault.db").string(), false},
      {(dir / "vault.db.md").string(), false},
      {(dir / "other.db-wal").string(), false},
  };
  // A failure here must not end the test, because the old paths are put back below.
  for (const auto& [path, ignored] : cases) EXPECT_EQ(vault::should_ignore_path(path), ignored) << path;
  if (before)
    platform::set_current_paths(before->db_path, before->watch_path);
  else
    platform::set_current_paths("", "");
  // The same path is no longer ignored once the paths are back, so the answer follows the current
  // setting and is not remembered.
  EXPECT_FALSE(vault::should_ignore_path(db + "-wal"));
}

TEST(FileKinds, FingerprintAndBundle) {
  TempDir dir;
  // A missing file gives the empty fingerprint and not an error.
  EXPECT_EQ(vault::file_fingerprint((dir / "missing.md").string()), vault::FileFingerprint{});
  write_all(dir / "a.md", "hello");
  const auto fp = vault::file_fingerprint((dir / "a.md").string());
  EXPECT_EQ(fp.size, 5);
  // UTC, so a change of time zone never makes the file look changed.
  ASSERT_GE(fp.last_modified.size(), 25u) << fp.last_modified;
  EXPECT_TRUE(fp.last_modified.ends_with("+00:00")) << fp.last_modified;
  {
    // The file is untouched, so a fingerprint taken under an offset of +05:30 must equal the first
    // one. tzset() is called again after the block to drop this zone.
    test_support::ScopedEnv zone("TZ", "Asia/Kolkata");
    ::tzset();
    EXPECT_EQ(vault::file_fingerprint((dir / "a.md").string()), fp);
  }
  ::tzset();

  EXPECT_FALSE(vault::okf_sync::vault_has_okf_bundle((dir / "nowhere").string()));
  EXPECT_FALSE(vault::okf_sync::vault_has_okf_bundle(dir.path().string()));
  // None of these three makes a bundle: the first lies in an ignored folder, the second has a
  // space after its dashes, and the third has an upper-case extension.
  std::filesystem::create_directories(dir / "node_modules");
  write_all(dir / "node_modules" / "c.md", "---\nx: 1\n---\n");
  write_all(dir / "space.md", "--- \n");
  write_all(dir / "upper.MD", "---\n");  // the extension must be exactly "md"
  EXPECT_FALSE(vault::okf_sync::vault_has_okf_bundle(dir.path().string()));
  std::filesystem::create_directories(dir / "deep" / "er");
  // Found two folders down, and with CRLF line ends.
  write_all(dir / "deep" / "er" / "concept.md", "---\r\ntype: x\r\n---\r\n");
  EXPECT_TRUE(vault::okf_sync::vault_has_okf_bundle(dir.path().string()));
}

TEST(FileKinds, IgnoredDirEntry) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".Git");
  std::filesystem::create_directories(dir / "docs");
  write_all(dir / "vendor", "a file named like an ignored folder");
  // An entry is ignored when its name matches in any case and it is a folder. The type is read
  // from disk, which is why the file called vendor is kept.
  EXPECT_TRUE(vault::is_ignored_dir_entry(std::filesystem::directory_entry(dir / ".Git")));
  EXPECT_FALSE(vault::is_ignored_dir_entry(std::filesystem::directory_entry(dir / "docs")));
  EXPECT_FALSE(vault::is_ignored_dir_entry(std::filesystem::directory_entry(dir / "vendor")));
}

}  // namespace

namespace {

TEST(FileKinds, RecordedLocalTimesBecomeTheSameInstantInUtc) {
  struct Case {
    const char* recorded;
    std::optional<std::string> utc;
  };
  // The offset is taken away from the local time: 09:30:12 at +01:00 is 08:30:12, and 00:15 at
  // -05:30 is 05:45. Fraction digits are carried over unchanged. Text already at +00:00 or in
  // another form gives nullopt, so there is nothing to rewrite.
  const Case cases[] = {
      {"2025-03-01T09:30:12.345+01:00", "2025-03-01T08:30:12.345+00:00"},
      {"2025-01-01T00:15:00-05:30", "2025-01-01T05:45:00+00:00"},
      {"2024-12-31T23:59:59.123456789+05:45", "2024-12-31T18:14:59.123456789+00:00"},
      {"2025-03-01T09:30:12+00:00", std::nullopt},  // already UTC
      {"2025-03-01 09:30:12+01:00", std::nullopt},
      {"2025-03-01T09:30:12Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vault::fingerprint_time_as_utc(c.recorded), c.utc) << c.recorded;
}

}  // namespace
