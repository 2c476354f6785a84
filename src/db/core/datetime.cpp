/*
 * Reads date and date-time texts strictly, character by character, into nanosecond instants. A
 * cursor moves over the text while one of two grammars, zoned or zone-less, picks out the fields;
 * the calendar and clock ranges are checked afterwards, and leftover text rejects the match. One
 * entry point tries the grammars in turn and returns the instant. The other accepts fewer forms
 * and writes the instant back as text, returning what it can't read merely trimmed.
 */
#include "db/core/datetime.hpp"

#include <cstdint>

#include "util/text.hpp"
#include "util/time.hpp"

namespace db {

namespace {

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;
  bool done() const { return pos == s.size(); }
  // Takes exactly count digits, so "5" fails where two are wanted. On failure pos stays put, but
  // out may already hold a partial value.
  bool digits(int count, int& out) {
    if (pos + static_cast<std::size_t>(count) > s.size()) return false;
    out = 0;
    for (int i = 0; i < count; ++i) {
      const char c = s[pos + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(count);
    return true;
  }
  bool literal(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // An optional "." and its digits; false when the dot has none. Digits past
  // the ninth add nothing.
  bool fraction(std::chrono::nanoseconds& out) {
    out = std::chrono::nanoseconds{0};
    if (!literal('.')) return true;
    const std::size_t start = pos;
    // The first digit weighs 100,000,000 ns and each later one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000. After nine digits scale is 0, yet the loop still consumes the rest
    // so that done() can succeed.
    for (std::int64_t scale = 100'000'000; !done() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) {
      out += std::chrono::nanoseconds((s[pos] - '0') * scale);
    }
    return pos != start;
  }
};

std::optional<std::chrono::sys_days> make_date(int y, int m, int d) {
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // The fields can have the right shape and still name no real day, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::optional<NaiveDateTime> make(int y, int mo, int d, int h, int mi, int s) {
  auto date = make_date(y, mo, d);
  // Second 60 passes here and the addition carries it into the next minute, so callers wanting :59
  // must clamp it first.
  if (!date || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return NaiveDateTime(*date) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// RFC 3339: date "T" (or "t"/blank) time with optional fraction and a "Z" or
// numeric offset.
std::optional<NaiveDateTime> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.literal('-') || !c.digits(2, mo) || !c.literal('-') || !c.digits(2, d)) return std::nullopt;
  if (!(c.literal('T') || c.literal('t') || c.literal(' '))) return std::nullopt;
  if (!c.digits(2, h) || !c.literal(':') || !c.digits(2, mi) || !c.literal(':') || !c.digits(2, s)) return std::nullopt;
  std::chrono::nanoseconds fraction{0};
  if (!c.fraction(fraction)) return std::nullopt;
  int offset_minutes = 0;
  if (c.literal('Z') || c.literal('z')) {
  } else {
    int sign = 0;
    if (c.literal('+')) sign = 1;
    else if (c.literal('-')) sign = -1;
    else return std::nullopt;
    int oh, om;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes alike: "-05:30" gives -330.
    offset_minutes = sign * (oh * 60 + om);
  }
  if (!c.done()) return std::nullopt;
  auto local = make(y, mo, d, h, mi, s == 60 ? 59 : s);
  if (!local) return std::nullopt;
  // Local time is ahead of UTC by the offset, hence the subtraction: 12:00+02:00 becomes 10:00.
  return *local + fraction - std::chrono::minutes(offset_minutes);
}

// The plain forms: date, then optionally a separator and hh:mm[:ss]. The
// store's timestamp form also takes a fraction and reads a leap second as :59,
// as RFC 3339 does.
std::optional<NaiveDateTime> parse_plain(std::string_view text, char separator, bool with_time, bool with_seconds,
                                         bool store_form = false) {
  Cursor c{text};
  int y, mo, d, h = 0, mi = 0, s = 0;
  std::chrono::nanoseconds fraction{0};
  if (!c.digits(4, y) || !c.literal('-') || !c.digits(2, mo) || !c.literal('-') || !c.digits(2, d)) return std::nullopt;
  if (with_time) {
    if (!c.literal(separator) || !c.digits(2, h) || !c.literal(':') || !c.digits(2, mi)) return std::nullopt;
    if (with_seconds && (!c.literal(':') || !c.digits(2, s))) return std::nullopt;
    if (with_seconds && store_form && !c.fraction(fraction)) return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  auto local = make(y, mo, d, h, mi, store_form && s == 60 ? 59 : s);
  if (!local) return std::nullopt;
  return *local + fraction;
}

}  // namespace

std::optional<NaiveDateTime> parse_flexible_datetime(std::string_view text) {
  // Each attempt must match the whole text, so "2024-05-01T10:00" fails the forms with seconds and
  // falls through to the one without.
  if (auto v = parse_rfc3339(text)) return v;
  if (auto v = parse_plain(text, ' ', true, true)) return v;
  if (auto v = parse_plain(text, 'T', true, true)) return v;
  if (auto v = parse_plain(text, 'T', true, false)) return v;
  if (auto v = parse_plain(text, ' ', true, false)) return v;
  return parse_plain(text, ' ', false, false);
}

std::string normalize_timestamp(std::string_view text) {
  const std::string_view t = util::trim(text);
  if (t.empty()) return {};
  auto instant = parse_rfc3339(t);
  // Only forms with seconds are tried, so a bare date or "10:00" time is not given an invented
  // precision.
  if (!instant) instant = parse_plain(t, ' ', true, true, true);
  if (!instant) instant = parse_plain(t, 'T', true, true, true);
  if (!instant) return std::string(t);
  // Floor drops digits beyond the millisecond and never moves the instant later: .9999 becomes
  // .999.
  return util::format_utc_millis_z(std::chrono::time_point_cast<util::SystemTime::duration>(
      std::chrono::floor<std::chrono::milliseconds>(*instant)));
}

}  // namespace db
