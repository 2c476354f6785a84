/*
 * Checks that VTRY yields a value or returns early with the error, even where the caller has
 * another value type, and that VERIFY ends the process when its condition is false.
 */
#include "util/expected.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Result = util::Expected<std::string, std::string>;

Result parse(bool ok) { return ok ? Result("value") : Result(std::unexpected("bad input")); }

// Counts how far the function got, so an early return shows.
std::expected<std::size_t, std::string> twice(bool first_ok, bool second_ok, int& reached) {
  const std::string a = VTRY(parse(first_ok));
  ++reached;
  Result named = parse(second_ok);
  // Takes a named result by move, where the first use took a temporary; a failure here leaves
  // reached at 1.
  const std::string b = VTRY(std::move(named));
  ++reached;
  return a.size() + b.size();
}

TEST(Vtry, YieldsTheValueOrReturnsTheFirstError) {
  const struct {
    bool first, second;
    std::expected<std::size_t, std::string> want;
    int reached;
  } cases[] = {
      {true, true, 10u, 2},
      {false, true, std::unexpected("bad input"), 0},
      {true, false, std::unexpected("bad input"), 1},
  };
  for (const auto& c : cases) {
    int reached = 0;
    EXPECT_EQ(twice(c.first, c.second, reached), c.want) << c.first << c.second;
    EXPECT_EQ(reached, c.reached) << c.first << c.second;
  }
}

TEST(VerifyDeathTest, StopsWithTheMessageWhenTheInvariantFails) {
  const int rows = 3;
  VERIFY(rows == 3, "rows lost");
  // The expected text is a regular expression, so the parentheses around the condition are
  // escaped.
  EXPECT_DEATH(VERIFY(rows == 4, "rows lost"), "internal error: rows lost \\(rows == 4\\)");
}

}  // namespace
