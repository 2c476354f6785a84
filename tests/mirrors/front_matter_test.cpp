// Front matter cut from and put back into a Markdown text, by the one rule
// every mirror file and concept file uses.
#include "mirrors/front_matter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A fault is an answer like any other here: the result carries either the two parts or the missing
// delimiter, so each row fills in one side only.
TEST(FrontMatter, SplitFindsTheBlockAndBodyOrSaysWhichDelimiterIsMissing) {
  struct Case {
    std::string text;
    std::string yaml;
    std::string body;
    std::optional<mirrors::FrontMatterFault> fault;
  };
  // The second text starts with U+2003, a space and a line break and then uses CRLF; the split
  // still finds the block and returns both parts without line ends. The third and fourth texts
  // differ by one line break after the closing dashes: with it the body is empty, without it the
  // answer is NoClosing.
  const Case cases[] = {
      {"---\ntype: Note\n---\n\nBody\n", "type: Note", "Body", std::nullopt},
      {"\xE2\x80\x83 \n---\r\na: 1\r\n---\r\nBody\r\n", "a: 1", "Body", std::nullopt},
      {"---\na: 1\n---\n", "a: 1", "", std::nullopt},
      {"---\na: 1\n---", "", "", mirrors::FrontMatterFault::NoClosing},
      {"# Title\n---\na: 1\n---\n", "", "", mirrors::FrontMatterFault::NoOpening},
      {"", "", "", mirrors::FrontMatterFault::NoOpening},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parts = mirrors::split_front_matter(c.text);
    if (c.fault) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error(), *c.fault);
      continue;
    }
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->yaml, c.yaml);
    EXPECT_EQ(parts->body, c.body);
  }
}

TEST(FrontMatter, JoinedTextSplitsBackIntoItsParts) {
  // The second YAML already ends in a line break, yet both must join to the same text, without a
  // blank line before the closing dashes.
  for (const std::string yaml : {"type: Task\ntitle: x", "type: Task\ntitle: x\n"}) {
    const std::string text = mirrors::join_front_matter(yaml, "# Task: x\n");
    EXPECT_EQ(text, "---\ntype: Task\ntitle: x\n---\n\n# Task: x\n");
    auto parts = mirrors::split_front_matter(text);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->yaml, "type: Task\ntitle: x");
    EXPECT_EQ(parts->body, "# Task: x");
  }
}

}  // namespace
