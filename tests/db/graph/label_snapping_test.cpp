/*
 * Pins the similarity score and the lookup that maps a new label onto a known one. canonical_label
 * returns a close enough known label, or else appends the new one to the caller's vector, so later
 * calls depend on earlier ones.
 */
#include "db/graph/label_snapping.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JaroWinkler, KnownValues) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  // For "martha" and "marhta", six matches with one transposition give (1 + 1 + 5/6) / 3 = 0.9444;
  // the shared prefix of three adds 3 * 0.1 * 0.0556, making 0.9611.
  const Case cases[] = {
      {"", "", 1.0},
      {"", "abc", 0.0},
      {"abc", "", 0.0},
      {"martha", "marhta", 0.9611},
      {"has_skill", "has_skills", 0.98},
      {"worked_at", "works_at", 0.9306},
      {"works_for", "works_at", 0.8833},
      {"alice", "alicia", 0.8933},
      {"acme corp", "acme corporation", 0.9125},
      {"acme corp", "acme corp.", 0.98},
      {"abc", "xyz", 0.0},
      {"münchen", "munchen", 0.9143},  // one character apart, counted by code point not byte
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(db::jaro_winkler(c.a, c.b), c.expected, 0.0005) << c.a << " / " << c.b;
  }
}

TEST(CanonicalLabel, SnapsExactThenMostSimilarElseAppends) {
  std::vector<std::string> known{"HAS_SKILL", "WORKED_AT", "person"};
  EXPECT_EQ(db::canonical_label("HAS_SKILLS", known), "HAS_SKILL");
  EXPECT_EQ(db::canonical_label("WORKS_AT", known), "WORKED_AT");
  EXPECT_EQ(db::canonical_label("Person", known), "person");  // ASCII case ignored, stored text kept
  EXPECT_EQ(known.size(), 3u);

  std::vector<std::string> other{"WORKS_FOR"};
  // These two score 0.8833, too low to snap, whereas WORKS_AT and WORKED_AT above reach 0.9306.
  EXPECT_EQ(db::canonical_label("WORKS_AT", other), "WORKS_AT");
  EXPECT_EQ(other, (std::vector<std::string>{"WORKS_FOR", "WORKS_AT"}));

  std::vector<std::string> empty;
  EXPECT_EQ(db::canonical_label("MENTORS", empty), "MENTORS");
  EXPECT_EQ(db::canonical_label("MENTOR", empty), "MENTORS");  // the appended label is known now
}

TEST(CanonicalLabel, EqualSimilarityKeepsTheEarlierEntry) {
  std::vector<std::string> known{"ABCDEFGHIJ_X", "ABCDEFGHIJ_Y"};
  EXPECT_EQ(db::canonical_label("ABCDEFGHIJ_Z", known), "ABCDEFGHIJ_X");
  std::vector<std::string> reversed{"ABCDEFGHIJ_Y", "ABCDEFGHIJ_X"};
  EXPECT_EQ(db::canonical_label("ABCDEFGHIJ_Z", reversed), "ABCDEFGHIJ_Y");
}

}  // namespace
