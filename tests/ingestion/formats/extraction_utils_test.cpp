/*
 * Checks the small helpers shared by the document extractors: reading a number from an archive
 * entry name, turning CSV fields and sheet cells into JSON values, and opening a file with
 * repeated attempts. The conversions are tested as plain input and output, with the JSON type
 * compared as well as the value. The retry test passes its own wait function, so it runs without
 * real delays and can act between attempts.
 */
#include "ingestion/formats/extraction_utils.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ingestion {
namespace {

// Digits from different places are joined before parsing, so "a1b02" is read as "102". No digits,
// or a number too large for 64 bits, gives 0.
TEST(ExtractionUtils, NumberInName) {
  EXPECT_EQ(number_in_name("ppt/slides/slide12.xml"), 12u);
  EXPECT_EQ(number_in_name("slide.xml"), 0u);
  EXPECT_EQ(number_in_name("a1b02"), 102u);
  EXPECT_EQ(number_in_name("99999999999999999999"), 0u);  // twenty nines do not fit
  EXPECT_EQ(number_in_name("18446744073709551615"), UINT64_MAX);
}

TEST(ExtractionUtils, CsvCellValues) {
  struct Case {
    std::string field;
    util::Json expected;
  };
  // Leading zeros keep a field as text, so "007" does not lose them, but a plus sign lifts that
  // rule. Spaces are ignored when reading a number and kept when the field stays text.
  // 9223372036854775808 is one past the largest signed 64-bit integer and becomes a floating-point
  // value; NaN and infinity have no JSON form and become null.
  const std::vector<Case> cases = {
      {"   ", nullptr},
      {"42", 42},
      {"+42", 42},
      {"-0", 0},
      {" 42 ", 42},
      {"007", "007"},
      {"-01", "-01"},
      {" 0123", " 0123"},
      {"+007", 7},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"NaN", nullptr},
      {"inf", nullptr},
      {"9223372036854775808", 9223372036854775808.0},
      {"  abc  ", "  abc  "},
      {"1e", "1e"},
      {"0", 0},
  };
  for (const auto& c : cases) {
    const util::Json got = csv_cell_value(c.field);
    EXPECT_EQ(got, c.expected) << "field '" << c.field << "'";
    // Equality alone could let an integer pass for a floating-point value, such as 1000 for
    // 1000.0.
    EXPECT_EQ(got.type(), c.expected.type()) << "field '" << c.field << "'";
  }
}

TEST(ExtractionUtils, SheetCellValues) {
  EXPECT_EQ(sheet_cell_value(SheetCell{}), nullptr);
  EXPECT_EQ(sheet_cell_value(SheetCell::of_float(std::numeric_limits<double>::infinity())), nullptr);
  EXPECT_EQ(sheet_cell_value(SheetCell::of_float(std::nan(""))), nullptr);
  // A float cell keeps its fraction in the output, which tells it apart from the integer cell
  // below.
  EXPECT_EQ(util::dump_json(sheet_cell_value(SheetCell::of_float(42))), "42.0");
  EXPECT_EQ(util::dump_json(sheet_cell_value(SheetCell::of_int(42))), "42");
  EXPECT_EQ(sheet_cell_value(SheetCell::of_bool(true)), true);
  EXPECT_EQ(sheet_cell_value(SheetCell::of_text("2024-01-05")), "2024-01-05");
}

TEST(ExtractionUtils, OpenWithRetryWaitsThenGivesLastError) {
  test_support::TempDir dir;
  std::vector<long> waits;
  auto missing = open_file_with_retry(dir / "missing.txt",
                                      [&](std::chrono::milliseconds d) { waits.push_back(d.count()); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(waits, (std::vector<long>{250, 500, 750}));

  // A file that appears during the second wait is opened by the third attempt.
  waits.clear();
  auto appears = open_file_with_retry(dir / "late.txt", [&](std::chrono::milliseconds d) {
    waits.push_back(d.count());
    // Written during the second wait, so the attempt after it succeeds and no third wait is
    // recorded.
    if (waits.size() == 2) test_support::write_all(dir / "late.txt", "x");
  });
  EXPECT_TRUE(appears);
  EXPECT_EQ(waits.size(), 2u);
}

}  // namespace
}  // namespace ingestion
