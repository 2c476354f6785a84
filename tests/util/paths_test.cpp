/*
 * Checks that paths are handled as plain text: normalize_path makes a path absolute against the
 * current folder, drops repeated and trailing slashes and resolves dot components, whether or not
 * the file exists. The component helpers and the comparisons are held to the same reading, in
 * which a slash separates, a backslash is an ordinary byte and case counts. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "util/paths.hpp"

namespace {

TEST(NormalizePath, AbsoluteLexicalNoTrailingSlash) {
  const std::string cwd = std::filesystem::current_path().string();
  // Dots are special just as whole components of one or two, so "..." and "c.." stay as they are.
  // The NUL case gives its length of 11, since a string built from the bare literal would end at
  // the NUL.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/home/ann/Vault/", "/home/ann/Vault"},
      {"/home/ann/Vault/Notes.MD", "/home/ann/Vault/Notes.MD"},
      {"/", "/"},
      {"///", "/"},
      {"/a/", "/a"},
      {"notes/a.md", cwd + "/notes/a.md"},
      {"/vault/../other/./a.md", "/other/a.md"},
      {"/vault/back\\slash.md", "/vault/back\\slash.md"},
      {"/x/C:/y", "/x/C:/y"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/b/..", "/a"},
      {"/a//b", "/a/b"},
      {"//a", "/a"},
      {"/a/.../.b/c..", "/a/.../.b/c.."},
      {std::string("/v/nul\0name", 11), std::string("/v/nul\0name", 11)},
      {"", ""},
      {std::string("/v/bad\xFFname"), "/v/bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::normalize_path(c.in), c.out) << c.in;
  // Normalizing a normalized path changes nothing.
  EXPECT_EQ(util::normalize_path(util::normalize_path("/a//b/")), "/a/b");
}

TEST(LastComponent, TrailingSlashEmptyOrSkipped) {
  const struct {
    const char* path;
    // The two helpers differ when nothing follows the last slash: for "/vault/notes/" the first
    // gives "", the second goes back to "notes".
    const char* after_last_slash;
    const char* last_path_name;
  } cases[] = {
      {"/vault/notes/a.md", "a.md", "a.md"},
      {"a.md", "a.md", "a.md"},
      {"/vault/notes/", "", "notes"},
      {"/vault/notes//", "", "notes"},
      {"/", "", "/"},
      {"", "", ""},
      {"back\\slash", "back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::after_last_slash(c.path), c.after_last_slash) << c.path;
    EXPECT_EQ(util::last_path_name(c.path), c.last_path_name) << c.path;
  }
}

TEST(SamePathAndContainment, ByteExactWithSlashBoundary) {
  EXPECT_TRUE(util::same_path("/Vault/A.md", "/Vault//A.md"));
  EXPECT_TRUE(util::same_path("/Vault", "/Vault/"));
  EXPECT_FALSE(util::same_path("/Vault/A.md", "/Vault/a.md"));

  // A shared prefix is not enough: "/Vault2/a.md" starts with "/Vault", but the next byte is '2',
  // not a slash. The root already ends in its slash, so asking for one more would wrongly refuse
  // "/a.txt".
  const struct {
    const char* folder;
    const char* path;
    bool within;
  } cases[] = {
      {"/home/ann/Vault", "/home/ann/Vault/sub/a.md", true},
      {"/home/ann/Vault", "/home/ann/vault/sub/a.md", false},  // case matters on Linux
      {"/Vault", "/Vault/", true},
      {"/Vault", "/Vault2/a.md", false},
      {"/Vault/sub", "/Vault", false},
      {"/", "/a.txt", true},
      {"/Vault", "/Vault\\a.md", false},  // a backslash is not a separator
  };
  for (const auto& c : cases) EXPECT_EQ(util::path_is_within(c.folder, c.path), c.within) << c.folder << " " << c.path;
}

}  // namespace
