// Version texts of update notices: strict reading, ordering with build
// metadata last, and the requirements of blocked lists.
#include <gtest/gtest.h>

#include "update_check/semver.hpp"

namespace {

using update_check::is_newer_version;
using update_check::parse_requirement;
using update_check::parse_version;

// A candidate that cannot be read is never newer. Leading small v letters are dropped, but a
// capital V, outer blanks, a missing patch number or a leading zero make the text unreadable.
// 1.8.1-rc.1 is below its release, 1.8.1+build.2 above it, and 1.10.0 shows that parts compare as
// numbers, not as text.
TEST(Semver, NewerThanTheRunningVersion) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  for (const Case& c : std::initializer_list<Case>{{"1.8.1", false},
                                                   {"v1.9.0", true},
                                                   {"vv1.9.0", true},
                                                   {"1.8.2-beta.1", true},
                                                   {"1.8.1-rc.1", false},
                                                   {"1.8.1+build.2", true},
                                                   {"1.9", false},
                                                   {"V1.9.0", false},
                                                   {" 1.9.0", false},
                                                   {"1.9.0 ", false},
                                                   {"01.9.0", false},
                                                   {"1.9.0-01", false},
                                                   {"1.8.0", false},
                                                   {"1.10.0", true}}) {
    EXPECT_EQ(is_newer_version("1.8.1", c.candidate), c.newer) << c.candidate;
  }
}

// Numeric identifiers compare by value and sort below words, so beta.2 comes before beta.11 and
// alpha.1 before alpha.beta. A version without build metadata is below the same one with it. Where
// two build numbers have equal value, the one with more leading zeros is higher: 2, then 02, then
// 10.
TEST(Semver, OrderOfPreReleasesAndBuildMetadata) {
  // Each text orders strictly below the next.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.0.0+2",       "1.0.0+02",         "1.0.0+10",   "1.0.0+10.a",   "1.0.0+a",       "1.0.1"};
  // Compares neighbours only; stopping at i + 1 keeps the second index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]), b = parse_version(ascending[i + 1]);
    // Stops the test before an empty result could be dereferenced below.
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(update_check::compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    // The swapped call catches a comparison that answers less than in both directions.
    EXPECT_GT(update_check::compare_versions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(update_check::to_string(*parse_version("2.0.0-rc.1+b.7")), "2.0.0-rc.1+b.7");
}

// A bare version means the caret form: 1.8.1 covers 1.9.5 but not 2.0.0. With a leading zero the
// caret narrows, so ^0.8.1 stays below 0.9.0 and ^0.0.3 refuses 0.0.4. Parts joined by commas must
// all hold.
TEST(Semver, RequirementsOfBlockedLists) {
  struct Case {
    const char* requirement;
    const char* version;
    bool matches;
  };
  // A requirement without a patch number covers the whole minor series: =1.8 and <=1.8 accept
  // 1.8.x, while >1.8 starts only at 1.9.0. A pre-release matches only if the requirement names a
  // pre-release of the same three numbers, so >=1.8.0 refuses 1.8.1-rc.1 although it sorts higher.
  for (const Case& c : std::initializer_list<Case>{{"1.8.1", "1.8.1", true},
                                                   {"1.8.1", "1.9.5", true},
                                                   {"1.8.1", "2.0.0", false},
                                                   {"1.8.1", "1.8.0", false},
                                                   {"=1.8.1", "1.8.2", false},
                                                   {"=1.8", "1.8.9", true},
                                                   {">1.8.0", "1.8.1", true},
                                                   {">1.8", "1.8.9", false},
                                                   {">=1.8.1, <1.8.2", "1.8.1", true},
                                                   {">=1.8.2, <1.9", "1.8.1", false},
                                                   {"<=1.8", "1.8.5", true},
                                                   {"<1.8.1", "1.8.1", false},
                                                   {"~1.8.0", "1.8.7", true},
                                                   {"~1.8.0", "1.9.0", false},
                                                   {"~1", "1.9.0", true},
                                                   {"^0.8.1", "0.8.9", true},
                                                   {"^0.8.1", "0.9.0", false},
                                                   {"^0.0.3", "0.0.4", false},
                                                   {"1.8.*", "1.8.1", true},
                                                   {"1.x", "1.0.0", true},
                                                   {"1.*", "2.0.0", false},
                                                   {"*", "1.8.1", true},
                                                   {"<1.8.1", "1.8.1-rc.1", false},
                                                   {">=1.8.1-rc.1", "1.8.1-rc.2", true},
                                                   {">=1.8.0", "1.8.1-rc.1", false}}) {
    auto req = parse_requirement(c.requirement);
    auto v = parse_version(c.version);
    ASSERT_TRUE(req && v) << c.requirement;
    EXPECT_EQ(req->matches(*v), c.matches) << c.requirement << " vs " << c.version;
  }
  // One bad part spoils the whole text: a comma with nothing after it, a number after a wildcard,
  // a fourth number or an operator without a version.
  for (const char* bad : {"", "not a version", "1.8.1.1", ">=", "1.*.3", "01.8", "1.8.1, ", ">= x"})
    EXPECT_FALSE(parse_requirement(bad)) << bad;
}

}  // namespace
