/*
 * Checks two functions that read timestamps and the function that lists a database's schema. The
 * parsing tests run tables of inputs against expected text, with show() turning an optional time
 * into a string so that a refused input and a parsed one compare the same way. show() drops
 * fractions, so a separate test compares the time points themselves. The schema test uses a
 * database from the fixture, first without tables and then after initialization.
 */
#include <gtest/gtest.h>

#include "db/core/datetime.hpp"
#include "db/core/maintenance.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace {

// Flooring to days rather than dividing keeps the time of day non-negative for dates before 1970
// too. Anything below a second is cut, so 02:00:15.250 prints as 02:00:15.
std::string show(const std::optional<db::NaiveDateTime>& t) {
  if (!t) return "none";
  const auto days = std::chrono::floor<std::chrono::days>(*t);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(*t - days));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()));
  return buf;
}

TEST(ParseFlexibleDatetime, AcceptsExactlyTheListedForms) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01", "2024-05-01 00:00:00"},
      {"2024-05-01T10:30", "2024-05-01 10:30:00"},
      {"2024-05-01 10:30", "2024-05-01 10:30:00"},
      {"2024-05-01T10:30:15+02:00", "2024-05-01 08:30:15"},
      {"2024-05-01T10:30:15Z", "2024-05-01 10:30:15"},
      {"2024-05-01T00:30:15.250-01:30", "2024-05-01 02:00:15"},
      {"2024-05-01T10:30:15", "2024-05-01 10:30:15"},
      {"2024-05-01 10:30:15", "2024-05-01 10:30:15"},
      {"05/01/2024", "none"},
      {"", "none"},
      {"2024-13-01", "none"},
      {"2024-02-30", "none"},
      {"2024-05-01T25:00", "none"},
      {"2024-05-01 ", "none"},
      {"2024-5-1", "none"},
  };
  // Offsets are subtracted to reach UTC: 00:30:15 at -01:30 becomes 02:00:15. The input is
  // appended to a failure because the loop shares one assertion.
  for (const auto& c : cases) EXPECT_EQ(show(db::parse_flexible_datetime(c.in)), c.out) << c.in;
}

TEST(ParseFlexibleDatetime, KeepsFractionsSoInstantsWithinOneSecondCompare) {
  const auto early = db::parse_flexible_datetime("2024-05-01T10:30:15.250Z");
  const auto late = db::parse_flexible_datetime("2024-05-01T12:30:15.75+02:00");
  const auto whole = db::parse_flexible_datetime("2024-05-01 10:30:15");
  ASSERT_TRUE(early && late && whole);
  EXPECT_LT(*whole, *early);
  EXPECT_LT(*early, *late);
  // 12:30:15.75 at +02:00 is 10:30:15.75 in UTC, which leaves 750 ms over the whole second.
  EXPECT_EQ(*late - *whole, std::chrono::milliseconds(750));
  // The tenth digit is beyond a nanosecond and is dropped, not refused.
  EXPECT_EQ(*db::parse_flexible_datetime("2024-05-01T10:30:15.1234567891Z") - *whole, std::chrono::nanoseconds(123456789));
}

TEST(NormalizeTimestamp, BringsDateTimesToUtcMillisAndLeavesOtherText) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-05 14:07:09", "2024-03-05T14:07:09.000Z"},
      {"2024-03-05T16:07:09+02:00", "2024-03-05T14:07:09.000Z"},
      {"  2024-03-05T14:07:09.123456Z ", "2024-03-05T14:07:09.123Z"},
      {"2024-03-05T14:07:09", "2024-03-05T14:07:09.000Z"},
      {"2024-03-05 14:07:09.5", "2024-03-05T14:07:09.500Z"},
      {"2024-03-05T23:59:60", "2024-03-05T23:59:59.000Z"},
      {"2024-03-05T00:30:00-01:00", "2024-03-05T01:30:00.000Z"},
      {"1969-12-31T23:59:59.9995Z", "1969-12-31T23:59:59.999Z"},
      {"   ", ""},
      {"2024-03-05", "2024-03-05"},
      {"2024-03-05T14:07", "2024-03-05T14:07"},
      {"2024-03-05 14:07:09.", "2024-03-05 14:07:09."},
      {"yesterday", "yesterday"},
  };
  // Extra digits are cut towards the past: half a millisecond before 1970 gives .999, not
  // midnight. Second 60 becomes 59, and a date without seconds stays as it is although
  // parse_flexible_datetime accepts it.
  for (const auto& [in, out] : cases) EXPECT_EQ(db::normalize_timestamp(in), out) << in;
}

class DumpSchemaTest : public test_support::DbTest {};

TEST_F(DumpSchemaTest, ListsTablesByNameWithTheirStatements) {
  // A database without tables gives an empty list, not an error.
  auto empty = db::dump_schema(db_path_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  auto tables = db::dump_schema(db_path_);
  ASSERT_TRUE(tables.has_value());
  std::vector<std::string> names;
  for (const auto& t : *tables) names.push_back(t["name"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The full-text index's own storage tables are listed, while SQLite's internal sequence table is
  // left out.
  EXPECT_NE(std::find(names.begin(), names.end(), "embeddings_fts_docsize"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "sqlite_sequence"), names.end());
  // The nine characters compared pin "name" as the first key of the written object, so key order
  // matters here.
  EXPECT_EQ(util::dump_json(tables->front()).substr(0, 9), "{\"name\":\"");
}

}  // namespace
