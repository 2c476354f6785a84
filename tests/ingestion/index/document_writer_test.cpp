// The vault writers' name rules, backup pruning and CSV layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "ingestion/index/document_writer.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ingestion::DataRows;

TEST(DocumentWriter, NameAndExtensionRules) {
  const std::string accented(255, 'a');
  // 251 accented letters and ".txt" make 255 characters but 506 bytes, so the name passes only if
  // the limit counts characters. One more letter gives the 256 named in the message.
  std::string long_accents;
  for (int i = 0; i < 251; ++i) long_accents += "é";
  // An empty message marks a name that must be accepted. Two dots are refused only as a whole path
  // component, so "a..b.md" passes and "a/.." does not. A colon after a single first letter is
  // reported as a drive, elsewhere as an invalid character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes/plan.md", ""},
      {"notes\\plan.MD", ""},
      {"a..b.md", ""},
      {"Café notes/ünïcode 2.md", ""},
      {long_accents + ".txt", ""},  // 255 characters, more bytes
      {long_accents + "x.txt", "Filename too long (256 chars, max 255)"},
      {"   ", "Filename cannot be empty or whitespace"},
      {".env", "Filename cannot start with '.' (hidden files not allowed)"},
      {"\\x.md", "Absolute paths not allowed (must be relative)"},
      {"C:x.md", "Absolute paths with drive letters not allowed"},
      {"a../b.md", "Path traversal not allowed (contains '../' or '..\\')"},
      {"a/..", "Path traversal not allowed (path contains a '..' component)"},
      {"ab:c.md", "Invalid character ':' in filename (only alphanumeric, -, _, /, \\, ., space allowed)"},
      {"a\tb.md", "Invalid character '\t' in filename (only alphanumeric, -, _, /, \\, ., space allowed)"},
      {"plan", "Filename must have an extension. Supported: md, txt, html, htm, rtf, yaml, yml, xml"},
      {"plan.", "Unsupported extension '.' for a text document. Supported: md, txt, html, htm, rtf, yaml, yml, xml. "
                "For csv/xlsx/json data files, use create_data_file instead."},
      {"data.csv", "Unsupported extension '.csv' for a text document. Supported: md, txt, html, htm, rtf, yaml, yml, "
                   "xml. For csv/xlsx/json data files, use create_data_file instead."},
  };
  for (const auto& [name, message] : cases) {
    auto checked = ingestion::validate_vault_filename(name);
    // The extension is looked at only when the name has passed, so the message compared is that of
    // the first rule broken.
    if (checked) checked = ingestion::check_text_document_extension(name);
    EXPECT_EQ(checked ? "" : checked.error().message, message) << name;
  }
  // Backslashes count as separators and repeated ones collapse into one.
  EXPECT_EQ(ingestion::vault_file_path("/v", "notes\\\\2025//plan.md"), fs::path("/v/notes/2025/plan.md"));
}

TEST(DocumentWriter, ReplacingKeepsTheFiveNewestBackupsInCounterOrder) {
  test_support::TempDir dir;
  const ingestion::VaultScope scope{dir.path().string(), (dir.path() / "memory.db").string()};
  // It differs from a real backup name only by its capital B. Pruning has to compare names
  // exactly, or it would take this file for the oldest backup.
  std::ofstream(dir.path() / "plan.md.Before-overwrite-20000101-000000") << "unrelated";
  ASSERT_TRUE(ingestion::create_document(scope, "plan.md", "v0", false));
  // Twelve replaces within a second or two give counters up to -10 and more,
  // which sort before -2 as text.
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(ingestion::update_document(scope, "plan.md", "v" + std::to_string(i)));
  // Each replace sets the previous text aside, so twelve of them make backups of v0 to v11 while
  // the file itself holds v12. The five newest are v7 to v11.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("plan.md.before-overwrite-")) {
      std::ifstream in(e.path());
      kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // The directory is read in no fixed order. Sorting as text puts "v10" and "v11" ahead of "v7",
  // which is why the expected list begins with them.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"v10", "v11", "v7", "v8", "v9"}));
  EXPECT_TRUE(fs::exists(dir.path() / "plan.md.Before-overwrite-20000101-000000"));
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DocumentWriter, AppendAddsSeparatorAndContentKeepingTheOldVersionAside) {
  struct Case {
    std::optional<std::string_view> separator;
    std::string expected;
  };
  // Without a separator a blank line is put in between; a given one is used exactly as it is.
  for (const auto& [separator, expected] : std::vector<Case>{
           {std::nullopt, "old\n\nnew ü"}, {"", "oldnew ü"}, {" | ", "old | new ü"}}) {
    test_support::TempDir dir;
    const ingestion::VaultScope scope{dir.path().string(), (dir.path() / "memory.db").string()};
    ASSERT_TRUE(ingestion::create_document(scope, "notes/log.md", "old", false));
    // A mode narrower than the usual default shows whether the rewritten file takes over the
    // permissions of the old one.
    fs::permissions(dir.path() / "notes" / "log.md", fs::perms(0600));
    auto r = ingestion::append_document(scope, "notes/log.md", "new ü", separator);
    ASSERT_TRUE(r) << r.error().message;
    const fs::path target = dir.path() / "notes" / "log.md";
    EXPECT_EQ(read_all(target), expected);
    EXPECT_EQ((*r)["size_bytes"], expected.size());
    // Counted in bytes and without the separator: "new ü" is 6, while the whole file with the
    // default separator is 3 + 2 + 6 = 11.
    EXPECT_EQ((*r)["appended_bytes"], std::string("new ü").size());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
    ASSERT_TRUE(r->contains("backup_path"));
    // The backup holds the text from before the append.
    EXPECT_EQ(read_all((*r)["backup_path"].get<std::string>()), "old");
  }
}

TEST(DocumentWriter, AppendRefusesAnExistingTextThatIsNotUtf8AndWritesNothing) {
  test_support::TempDir dir;
  const ingestion::VaultScope scope{dir.path().string(), (dir.path() / "memory.db").string()};
  // The byte 0xff occurs nowhere in valid UTF-8.
  std::ofstream(dir.path() / "bad.md", std::ios::binary) << "ok\xff";
  auto r = ingestion::append_document(scope, "bad.md", "more", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_all(dir.path() / "bad.md"), "ok\xff");
  // The text file is still the only entry, so the refusal came before a backup or a temporary file
  // was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DocumentWriter, CsvQuotesOnlyCellsThatNeedIt) {
  const DataRows rows = {{"a\"b", "x,y", "line\nbreak", "bare\rcr", " pad "}, {"c"}, {}};
  // A quote, comma, line feed or carriage return puts a cell in quotes, and quotes inside are
  // doubled. Spaces at the edges do not. Each row ends in a line feed, so the row without cells
  // becomes an empty line.
  EXPECT_EQ(ingestion::csv_text(rows), "\"a\"\"b\",\"x,y\",\"line\nbreak\",\"bare\rcr\", pad \nc\n\n");
}

// The target is checked by name, then written: a folder in the middle of its
// path swapped for a link between the two must not move the write.
TEST(DocumentWriter, AFolderSwappedForALinkAfterTheCheckKeepsTheWriteInTheVault) {
  test_support::TempDir dir;
  const fs::path vault = dir.path() / "vault", outside = dir.path() / "outside";
  fs::create_directories(vault / "a" / "mid" / "b");
  // The same subfolder exists outside, so a write that followed the link would succeed there.
  // Without it the write would fail for lack of a folder and prove nothing.
  fs::create_directories(outside / "b");
  const ingestion::VaultScope scope{vault.string(), (dir.path() / "memory.db").string()};
  const struct {
    const char* label;
    fs::path link_to;  // what "a/mid" becomes after the check
  } cases[] = {
      {"a link out of the vault", outside},
      {"a relative link out of the vault", "../../outside"},
  };
  for (const auto& c : cases) {
    // The check runs while a/mid is still a real folder, so it passes and the target it returns
    // goes out of date with the swap.
    auto target = ingestion::safe_vault_target(scope, "a/mid/b/note.md");
    ASSERT_TRUE(target) << c.label;
    fs::rename(vault / "a" / "mid", vault / "a" / "was-mid");
    // A relative link is resolved from the folder that holds it: from vault/a, "../../outside"
    // leads to the folder beside the vault.
    fs::create_directory_symlink(c.link_to, vault / "a" / "mid");
    const auto err = ingestion::write_file_beneath_root(vault, *target, "text");
    // Both functions return an error when they refuse and nothing on success, so true means
    // refused here.
    EXPECT_TRUE(err) << c.label;
    EXPECT_FALSE(fs::exists(outside / "b" / "note.md")) << c.label;
    // Folders made for a new file are placed the same way.
    EXPECT_TRUE(ingestion::make_parent_folders(vault, vault / "a" / "mid" / "new" / "note.md")) << c.label;
    EXPECT_FALSE(fs::exists(outside / "new")) << c.label;
    // This removes the link and not the folder it points to. The real folder then goes back, so
    // the next case starts from the same tree.
    fs::remove(vault / "a" / "mid");
    fs::rename(vault / "a" / "was-mid", vault / "a" / "mid");
  }
  // Writes through real folders, and making missing ones, still work.
  EXPECT_FALSE(ingestion::write_file_beneath_root(vault, vault / "a" / "mid" / "b" / "note.md", "text"));
  // Only the folders above the given path are made; note.md itself is not.
  EXPECT_FALSE(ingestion::make_parent_folders(vault, vault / "x" / "y" / "note.md"));
  EXPECT_TRUE(fs::is_directory(vault / "x" / "y"));
  // Creating a document makes the missing folder z on its own.
  ASSERT_TRUE(ingestion::create_document(scope, "x/y/z/plan.md", "plan", false));
  EXPECT_TRUE(fs::is_regular_file(vault / "x" / "y" / "z" / "plan.md"));
  EXPECT_TRUE(ingestion::write_file_beneath_root(vault, dir.path() / "x.md", "text")) << "a target not below the vault";
}

}  // namespace
