// The retirement decision: the support period, notices taken in sequence,
// the saved state file, and publishing the result.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "update_check/retirement.hpp"

namespace {

using namespace update_check;

// Times here count in seconds, so a support period of 365 days is 31'536'000 and the warning point
// at 270 days is 23'328'000.
constexpr std::int64_t kDay = 86'400;

// Compared byte for byte. The date is the one the tests also expect in expires_on, so both
// literals have to change when RELEASE_TIME moves to another day.
const char* const kExpiredMessage =
    "This version expired on 2027-10-17. Update to keep using the connector and device sync.";

// GoogleTest builds a new fixture for each test, so a test starts with its own directory and no
// saved state. Within one test the calls of at() share the state file: what one evaluation saves,
// the next one reads, so the order of the calls is part of each test.
class Retirement : public ::testing::Test {
 protected:
  // Only builds the path. The parent directory is not made here, so a test that writes the file
  // itself has to create it first.
  std::filesystem::path state_path() const { return dir_ / "VelmorantVault" / "update_state.json"; }
  Status at(std::int64_t now, std::optional<RetirementNotice> notice = std::nullopt) {
    return compute_retirement_status(state_path(), RELEASE_TIME, now, notice);
  }
  State saved() const { return parse_state(test_support::read_all(state_path())); }
  test_support::TempDir dir_;
};

// Days left are rounded up and capped at 365. At 269 days 96 remain; one second before 270 days,
// 95 days and a second remain, which still counts as 96. At exactly 270 days the count is 95 and
// the warning starts. A clock five days before the release gives 365, not 370.
TEST_F(Retirement, SupportPeriodCountsDownThenExpiresForGood) {
  struct Case {
    std::int64_t elapsed;
    std::uint64_t days_left;
    bool warning;
    bool expired;
  };
  for (const Case& c : std::initializer_list<Case>{{-5 * kDay, 365, false, false},
                                                   {0, 365, false, false},
                                                   {269 * kDay, 96, false, false},
                                                   {23'328'000 - 1, 96, false, false},
                                                   {23'328'000, 95, true, false},
                                                   {31'535'999, 1, true, false}}) {
    const Status s = at(RELEASE_TIME + c.elapsed);
    EXPECT_EQ(s.days_left, c.days_left) << c.elapsed;
    EXPECT_EQ(s.expiry_warning, c.warning) << c.elapsed;
    EXPECT_FALSE(s.retired) << c.elapsed;
    EXPECT_EQ(s.expires_on, "2027-10-17");
  }
  EXPECT_FALSE(std::filesystem::exists(state_path())) << "the default state is never written";

  // The end is exclusive: one second earlier the version still had a day left, at exactly 365 days
  // it is expired.
  const Status expired = at(RELEASE_TIME + 31'536'000);
  ASSERT_TRUE(expired.retired);
  EXPECT_EQ(expired.retired->reason, "expired");
  EXPECT_EQ(expired.retired->message, kExpiredMessage);
  EXPECT_EQ(expired.days_left, 0u);
  EXPECT_FALSE(expired.expiry_warning);
  // The expiry is stored under the version that expired. This record is what keeps the version
  // retired when the clock goes back below.
  EXPECT_EQ(test_support::read_all(state_path()),
            "{\n  \"last_seq\": 0,\n  \"blocked\": null,\n  \"expired_version\": \"1.8.1\"\n}");

  // The clock set back, even before 1970, does not lift it; nor does a notice that retires nothing.
  for (std::int64_t now : {RELEASE_TIME - kDay, std::int64_t{0}}) {
    // Sequence 9 is newer than the saved 0, so the notice itself is taken; it has neither message
    // nor reason and still cannot clear the expiry.
    auto back = at(now, RetirementNotice{9, std::nullopt, std::nullopt});
    ASSERT_TRUE(back.retired) << now;
    EXPECT_EQ(back.retired->reason, "expired");
  }
}

TEST_F(Retirement, NoticesCountInSequenceAndExpiryWinsOverABlock) {
  const std::int64_t now = RELEASE_TIME + kDay;
  // The fields are the sequence number, an optional message and an optional reason. A notice
  // without a reason retires nothing.
  const RetirementNotice block5{5, "  Update now.  ", "version 1.8.1 is on the list of blocked versions"};
  auto blocked = at(now, block5);
  ASSERT_TRUE(blocked.retired);
  EXPECT_EQ(blocked.retired->reason, "blocked");
  EXPECT_EQ(blocked.retired->message, "Update now.");
  // The message is saved already trimmed, along with the version it blocks and the sequence of the
  // notice.
  EXPECT_EQ(test_support::read_all(state_path()),
            "{\n  \"last_seq\": 5,\n  \"blocked\": {\n    \"version\": \"1.8.1\",\n    \"message\": \"Update now.\",\n"
            "    \"seq\": 5\n  },\n  \"expired_version\": null\n}");

  // An older notice changes nothing; an equal seq that retires nothing lifts the block.
  EXPECT_TRUE(at(now, RetirementNotice{4, std::nullopt, std::nullopt}).retired);
  // Sequence 4 is below the saved 5, so it neither lifts the block nor lowers last_seq.
  EXPECT_EQ(saved().last_seq, 5u);
  EXPECT_TRUE(at(now).retired) << "the block survives an evaluation without a notice";
  // Equality is enough to replace the earlier decision: 5 against a saved 5 is taken, where 4 was
  // not.
  EXPECT_FALSE(at(now, RetirementNotice{5, std::nullopt, std::nullopt}).retired);
  EXPECT_FALSE(saved().blocked);

  // Without a message the default text names the reason.
  auto defaulted =
      at(now, RetirementNotice{6, std::nullopt, "version 1.8.1 is older than the minimum supported version 1.9.0"});
  ASSERT_TRUE(defaulted.retired);
  EXPECT_EQ(defaulted.retired->message,
            "This version is no longer supported (version 1.8.1 is older than the minimum supported version 1.9.0). "
            "Update to keep using the connector and device sync.");

  // The block from sequence 6 is still in the file, so both grounds hold here and the expiry has
  // to be the one reported.
  auto both = at(RELEASE_TIME + 31'536'000);
  ASSERT_TRUE(both.retired);
  EXPECT_EQ(both.retired->reason, "expired");
}

TEST_F(Retirement, SavedStateOfAnotherVersionOrDamagedReadsAsNotRetired) {
  // The file is written before any evaluation has run, so its directory has to exist already.
  std::filesystem::create_directories(state_path().parent_path());
  const std::int64_t now = RELEASE_TIME + kDay;
  // The first text is well formed but names 1.7.0, while 1.8.1 is running. The others each break
  // one rule of the reader, and a broken text counts as no state at all, although three of them
  // hold a block for the running version.
  for (const char* text :
       {R"({"last_seq":3,"blocked":{"version":"1.7.0","message":"old","seq":3},"expired_version":"1.7.0"})",
        R"({"last_seq":3,"blocked":{"version":"1.8.1","message":"m"},"expired_version":null})",  // seq missing
        R"({"last_seq":3,"last_seq":4,"blocked":{"version":"1.8.1","message":"m","seq":3}})",    // repeated
        R"({"last_seq":-1,"blocked":{"version":"1.8.1","message":"m","seq":3}})", "not json"}) {
    test_support::write_all(state_path(), text);
    EXPECT_FALSE(at(now).retired) << text;
    EXPECT_EQ(test_support::read_all(state_path()), text) << "an unchanged state leaves the file as it was";
  }
  // Members in any order, unknown ones skipped.
  test_support::write_all(
      state_path(),
      R"({"x":[1],"expired_version":null,"blocked":{"seq":2,"message":"m","version":"1.8.1"},"last_seq":2})");
  auto s = at(now);
  ASSERT_TRUE(s.retired);
  EXPECT_EQ(s.retired->message, "m");
}

// The arguments are the running version, the version the notice announces, the minimum and the
// blocked list. The minimum is checked first, then the list.
TEST(RetirementReason, MinimumThenBlockedList) {
  const auto v = [](const char* t) { return *parse_version(t); };
  const auto running = v("1.8.1");
  // Both the minimum 9.0.0 and the requirement * would retire 1.8.1, but a notice for the same
  // version gives no reason.
  EXPECT_FALSE(retirement_reason(running, v("1.8.1"), "9.0.0", {"*"}));  // not older than the notice
  EXPECT_EQ(retirement_reason(running, v("2.0.0"), "v1.9.0", {}),
            "version 1.8.1 is older than the minimum supported version 1.9.0");
  // A minimum above the notice's own version, or unreadable, is ignored.
  EXPECT_FALSE(retirement_reason(running, v("2.0.0"), "3.0.0", {}));
  // The minimum 3.0.0 is above the announced 2.0.0 and drops out, yet the list is still checked:
  // 1.8 covers 1.8.1.
  EXPECT_EQ(retirement_reason(running, v("2.0.0"), "3.0.0", {"1.8"}),
            "version 1.8.1 is on the list of blocked versions");
  // A capital V makes the minimum unreadable. Had it been read as 1.9.0, the minimum would be the
  // reason instead. The unreadable list entry is passed over and the next one still counts.
  EXPECT_EQ(retirement_reason(running, v("1.9.0"), "V1.9.0", {"not a version", "1.8.1"}),
            "version 1.8.1 is on the list of blocked versions");
  EXPECT_FALSE(retirement_reason(running, v("1.9.0"), std::nullopt, {"<1.8.1", ">=1.8.2"}));
}

TEST(RetirementSlot, PublishingReportsOnlyChanges) {
  // The published value lives outside the test, so it is cleared first; otherwise the first
  // comparison would depend on what ran before.
  set_current_retirement(std::nullopt);
  Status s;
  EXPECT_FALSE(publish_retirement(s).changed);
  s.retired = RetiredInfo{"blocked", "a"};
  EXPECT_TRUE(publish_retirement(s).changed);
  EXPECT_FALSE(publish_retirement(s).changed);
  // The reason stays the same, but a new message alone counts as a change.
  s.retired->message = "b";
  EXPECT_TRUE(publish_retirement(s).changed);
  EXPECT_EQ(current_retirement(), (RetiredInfo{"blocked", "b"}));
  EXPECT_EQ(util::dump_json(util::Json(s)),
            R"({"retired":{"reason":"blocked","message":"b"},"expires_on":"","days_left":0,"expiry_warning":false})");
  s.retired.reset();
  EXPECT_TRUE(publish_retirement(s).changed);
  EXPECT_FALSE(current_retirement());
}

}  // namespace
