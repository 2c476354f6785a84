/*
 * Checks where a peer's file may land and how the version that loses a conflict is kept. A peer's
 * path is first resolved to a place under the synced folder or refused with a text. Contents that
 * would be lost are saved beside the target as conflict copies, filled under a temporary name
 * derived from the target. The verdict on the local file then draws on content hashes and on the
 * copies already there. The tests use real files, since links, folder listings and leftovers
 * decide the results.
 */
#include "device_sync/pull/placement.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "device_sync/manifest.hpp"
#include "device_sync/pull/blob_install.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pull = device_sync::pull;
using test_support::read_all;
using test_support::write_all;

// The synced folder is a subfolder of the temporary one, which leaves room for files outside it
// that are still cleaned up. root_ is built from dir_, so dir_ must stay declared first.
class PlacementTest : public ::testing::Test {
 protected:
  PlacementTest() { fs::create_directories(root_); }
  test_support::TempDir dir_;
  fs::path root_ = dir_ / "vault";
};

TEST_F(PlacementTest, PeerPathsResolveOnlyInsideTheFolder) {
  fs::create_directories(dir_ / "outside");
  // A path through this link has no '..' and looks harmless as text; only following the link shows
  // that it leaves the folder.
  fs::create_directory_symlink(dir_ / "outside", root_ / "escape");
  const std::string canonical_root = fs::canonical(root_).string();
  // The escape texts name the folder that would hold the file: the link's target for
  // "escape/x.md", and the parent of the root for "" and "./.", which mean the root itself. The
  // explicit length 7 keeps the NUL byte and what follows; built from the bare literal, the string
  // would end at "a.md".
  const std::pair<std::string, std::string> refused[] = {
      {"a/../b", "relative_path contains a '..' component: a/../b"},
      {"..", "relative_path contains a '..' component: .."},
      {"/x", "relative_path is not a relative path: /x"},
      {std::string("a.md\0/b", 7), "relative_path is not a relative path: " + std::string("a.md\0/b", 7)},
      {"", "relative_path escapes watch root:  (resolved to " + fs::canonical(dir_.path()).string() +
               ", which is not under " + canonical_root + ")"},
      {"./.", "relative_path escapes watch root: ./. (resolved to " + fs::canonical(dir_.path()).string() +
                  ", which is not under " + canonical_root + ")"},
      {"escape/x.md", "relative_path escapes watch root: escape/x.md (resolved to " +
                          fs::canonical(dir_ / "outside").string() + ", which is not under " + canonical_root + ")"},
  };
  for (const auto& [relative, text] : refused) {
    auto resolved = pull::resolve_relative_path(root_, relative);
    // Has to stop the test, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(resolved.has_value()) << relative;
    EXPECT_EQ(resolved.error(), text);
  }
  // Folders that do not exist yet are fine; the path stays as written.
  EXPECT_EQ(pull::resolve_relative_path(root_, "new/sub/file.md"), root_ / "new/sub/file.md");
  // A backslash is an ordinary character in a POSIX file name, so this is one file and not a
  // folder "a".
  EXPECT_EQ(pull::resolve_relative_path(root_, "a\\b.md"), root_ / "a\\b.md");

  // A deleted folder that syncs is named as such, even for a harmless path.
  fs::remove_all(root_);
  auto gone = pull::resolve_relative_path(root_, "a.md");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().rfind("failed to canonicalize watch root " + root_.string() + ": ", 0), 0u) << gone.error();
}

// Names the user's own programs would not make, and that hide or reverse
// what a name says on screen, are refused from a peer; other scripts, marks
// and symbols pass.
TEST_F(PlacementTest, PeerNamesWithControlOrBidiOverrideCharactersAreRefused) {
  // Folder parts are checked as well as file names. With U+202E, "invoice" followed by "fdp.exe"
  // is shown as "invoiceexe.pdf", although the file ends in .exe. The check must work on code
  // points: U+0085 is the two bytes C2 85 in UTF-8, while the accepted U+65E5 is E6 97 A5, whose
  // middle byte would look like a control character on its own.
  const std::pair<std::string, std::string> refused[] = {
      {"notes/a\nb.md", "U+000A"},      {"tab\there.md", "U+0009"},         {"cr\r.md", "U+000D"},
      {"esc\x1b[31m.md", "U+001B"},     {"del\x7f.md", "U+007F"},           {"next\u0085line.md", "U+0085"},
      {"csi\u009b.md", "U+009B"},       {"invoice\u202Efdp.exe", "U+202E"}, {"lre\u202A.md", "U+202A"},
      {"pdf\u202C.md", "U+202C"},       {"folder\u2066/x.md", "U+2066"},    {"pdi\u2069.md", "U+2069"},
  };
  for (const auto& [name, code] : refused) {
    auto resolved = pull::resolve_relative_path(root_, name);
    ASSERT_FALSE(resolved.has_value()) << code;
    EXPECT_EQ(resolved.error(), "a name holds a control or bidirectional-override character (" + code + ")");
  }
  // Includes close neighbours of the refused ranges: U+00A0 follows the last control character
  // U+009F, and U+2065 comes just before U+2066. U+200F is a direction mark, not an override, so
  // it passes.
  for (const std::string name : {"caf\u00e9.md", "\u65e5\u672c/\u30e1\u30e2.md", "mark\u200Fed.md",
                                 "\u05e2\u05d1\u05e8\u05d9\u05ea.md", "a b (1).md", "\U0001F600.md",
                                 "dash\u2014and\u2065.md", "nbsp\u00a0.md"}) {
    EXPECT_EQ(pull::resolve_relative_path(root_, name), root_ / name) << name;
  }
}

TEST_F(PlacementTest, ConflictCopiesAreNeverOverwritten) {
  const fs::path target = root_ / "notes.md";
  write_all(target, "v1");
  // Asking for the name creates nothing: the first copy below still finds it free and takes it.
  EXPECT_EQ(pull::conflict_copy_path(target), root_ / "notes.md.conflict");

  // Three copies within one second: three files, all versions kept.
  std::vector<fs::path> copies;
  // The target changes before each copy, so the contents tell later which copy came from which
  // round.
  for (const char* version : {"v1", "v2", "v3"}) {
    write_all(target, version);
    auto copy = pull::copy_to_conflict_copy(target);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    copies.push_back(*copy);
  }
  EXPECT_EQ(copies[0], root_ / "notes.md.conflict");
  const std::string stamped = copies[1].filename().string();
  EXPECT_TRUE(stamped.starts_with("notes.md.conflict.")) << stamped;
  EXPECT_TRUE(copies[2].filename().string().starts_with("notes.md.conflict.")) << copies[2];
  // The plain name is taken after the first round, so the later ones get a suffix, and these must
  // differ even when made within the same second.
  EXPECT_NE(copies[1], copies[2]);
  EXPECT_EQ(read_all(copies[0]), "v1");
  EXPECT_EQ(read_all(copies[1]), "v2");
  EXPECT_EQ(read_all(copies[2]), "v3");
  EXPECT_EQ(read_all(target), "v3");  // a copy leaves the file in place
  // Each name handed out, with or without a suffix, must be one that the manifest code recognises
  // as a conflict copy.
  for (const auto& copy : copies)
    EXPECT_TRUE(device_sync::manifest::is_conflict_copy_path(copy.filename().string())) << copy;

  // A move keeps every earlier copy too and takes the file away.
  auto moved = pull::move_to_conflict_copy(target);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read_all(*moved), "v3");
  EXPECT_EQ(read_all(copies[0]), "v1");
  EXPECT_EQ(read_all(copies[1]), "v2");

  // A missing file cannot be backed up; nothing is left behind.
  auto missing = pull::copy_to_conflict_copy(root_ / "missing.md");
  ASSERT_FALSE(missing.has_value());
  // Only the start is compared, because the rest is the reason for the failure.
  EXPECT_EQ(missing.error().rfind("backing up " + (root_ / "missing.md").string() + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(root_ / "missing.md.conflict"));
}

// A conflict copy is filled under the temporary name and appears whole or
// not at all: a program killed half-way leaves only the temporary file, which
// the next copy of the same file clears.
TEST_F(PlacementTest, AConflictCopyAppearsOnlyWhenWhole) {
  const fs::path target = root_ / "notes.md";
  // The temporary name depends on the target alone, so a later run finds the leftover of an
  // interrupted one, and two writers of one target meet on the same file.
  const fs::path temp = pull::temp_path_for(target);
  write_all(target, "mine");
  // Counts finished copies only: the temporary file lies in the same folder, but its name does not
  // begin with this prefix.
  const auto copies = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root_))
      if (entry.path().filename().string().starts_with("notes.md.conflict")) found.push_back(entry.path());
    return found;
  };
  struct Case {
    const char* name;
    bool leftover;  // an interrupted run left its temporary file
    bool fails;     // the write gives up half-way
  } cases[] = {
      {"first copy", false, false},
      {"over an interrupted run's leftover", true, false},
      {"a write that fails", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.leftover) write_all(temp, "half of an old co");
    // Copies from earlier cases stay, so the count before each case is 0, 1 and 2; the first two
    // cases add one each and the failing one leaves it at 2.
    const std::size_t before = copies().size();
    // The callback only fills the path it is given. Clearing a leftover comes before the call;
    // giving the file its final name on success, or deleting it on failure, comes after.
    auto copy = pull::write_conflict_copy(target, [&](const fs::path& writing) -> std::expected<void, std::string> {
      EXPECT_EQ(writing, temp);
      EXPECT_FALSE(fs::exists(writing)) << "the leftover was not cleared";
      // Stands for the half-written state, in which a scan of the folder must not see a new copy
      // yet.
      write_all(writing, "theirs, first half");
      EXPECT_EQ(copies().size(), before) << "a copy is visible before it is whole";
      if (c.fails) return std::unexpected(std::string("No space left on device"));
      write_all(writing, std::string("theirs, whole: ") + c.name);
      return {};
    });
    EXPECT_FALSE(fs::exists(temp));
    if (c.fails) {
      ASSERT_FALSE(copy.has_value());
      // The callback's error comes back unchanged, with no text added.
      EXPECT_EQ(copy.error(), "No space left on device");
      EXPECT_EQ(copies().size(), before);
    } else {
      ASSERT_TRUE(copy.has_value()) << copy.error();
      EXPECT_EQ(copies().size(), before + 1);
      EXPECT_EQ(read_all(*copy), std::string("theirs, whole: ") + c.name);
    }
  }
  // Keeping the other version beside the target leaves the target itself alone in all three cases.
  EXPECT_EQ(read_all(target), "mine");
}

// Two runs keeping copies of one file at once (a scheduled pass beside an
// on-demand run) share its temporary file only one after the other.
TEST_F(PlacementTest, TwoWritersOfOneTargetTakeTurns) {
  const fs::path target = root_ / "notes.md";
  write_all(target, "mine");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  const auto keep = [&](const std::string& content) {
    return pull::write_conflict_copy(target, [&](const fs::path& temp) -> std::expected<void, std::string> {
      // fetch_add() returns the count before the addition, so anything but 0 means the other
      // writer is still in its callback.
      if (inside.fetch_add(1) != 0) overlapped = true;
      write_all(temp, content.substr(0, 3));
      // Holds the half-written file open for a while, so that two writers not taking turns would
      // very likely meet here.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      write_all(temp, content);
      inside.fetch_sub(1);
      return {};
    });
  };
  // Needs a thread of its own: a deferred call would run only in other.get(), after the first
  // writer is done, and the test would prove nothing.
  auto other = std::async(std::launch::async, keep, std::string("from the scheduled pass"));
  auto mine = keep("from the on-demand run");
  auto theirs = other.get();
  ASSERT_TRUE(mine.has_value()) << mine.error();
  ASSERT_TRUE(theirs.has_value()) << theirs.error();
  EXPECT_FALSE(overlapped.load());
  // Which writer gets the plain name is left open, so each content is looked up through the path
  // its own call returned.
  EXPECT_NE(*mine, *theirs);
  EXPECT_EQ(read_all(*mine), "from the on-demand run");
  EXPECT_EQ(read_all(*theirs), "from the scheduled pass");
}

TEST_F(PlacementTest, IdenticalCopiesAndTheVerdictOnTheLocalFile) {
  const fs::path target = root_ / "notes.md";
  // The probe file lies outside the synced folder, so it cannot be taken for a local file or a
  // copy; each call overwrites it.
  const auto hash_of = [&](const std::string& content) {
    write_all(dir_ / "probe", content);
    return *device_sync::manifest::hash_file(dir_ / "probe");
  };
  const std::string local = hash_of("local"), incoming = hash_of("incoming"), other = hash_of("other");
  // Only this one counts as a copy of notes.md. The next name differs in the case of its first
  // letter and so belongs to another file, which is why the hash of "local" is not found below.
  write_all(root_ / "notes.md.conflict.1700000000", "incoming");
  write_all(root_ / "Notes.md.conflict", "local");
  fs::create_directories(root_ / "notes.md.conflict");  // a folder is no copy
  EXPECT_TRUE(pull::has_identical_conflict_copy(target, incoming));
  EXPECT_FALSE(pull::has_identical_conflict_copy(target, local));
  EXPECT_FALSE(pull::has_identical_conflict_copy(target, other));

  using State = pull::LocalFileState;
  struct Case {
    const char* file;  // nullptr: no file
    bool incoming_wins;
    const char* hash;
    State expected;
  };
  // Equal content gives Identical whichever side wins. Otherwise a winning incoming version asks
  // for a backup first, even with no local file, as long as no copy holds the local content. A
  // losing one is IncomingAlreadySaved if a copy has its hash, as "incoming" does in the
  // .1700000000 file, and Proceed if not, as with "other".
  const Case cases[] = {
      {"incoming", true, "incoming", State::Identical},
      {"incoming", false, "incoming", State::Identical},
      {nullptr, true, "incoming", State::BackUpLocal},
      {nullptr, false, "incoming", State::IncomingAlreadySaved},
      {nullptr, false, "other", State::Proceed},
      {"local", true, "incoming", State::BackUpLocal},
      {"local", false, "incoming", State::IncomingAlreadySaved},
      {"local", false, "other", State::Proceed},
  };
  // The target is set up afresh for each row; removing a file that is already gone is no error,
  // which the consecutive rows without a file rely on.
  for (const auto& c : cases) {
    if (c.file)
      write_all(target, c.file);
    else
      fs::remove(target);
    const std::string hash = std::string(c.hash) == "incoming" ? incoming : other;
    EXPECT_EQ(pull::classify_local_file(target, c.incoming_wins, hash), c.expected)
        << (c.file ? c.file : "(none)") << " wins=" << c.incoming_wins << " " << c.hash;
  }
  // Once the local content sits in a copy, the incoming version may replace it.
  write_all(target, "local");
  // The same question gave BackUpLocal in the table; this copy is the only thing that changes the
  // answer.
  write_all(root_ / "notes.md.conflict.1", "local");
  EXPECT_EQ(pull::classify_local_file(target, true, incoming), State::Proceed);
}

}  // namespace
