/*
 * Turns time points into text. Each is first split into seconds and nanoseconds by to_timespec,
 * then into calendar fields by localtime_r or gmtime_r, which fill a caller's own struct, so
 * threads share no result buffer. The RFC 3339 forms join date_time, fraction_digits and an
 * offset.
 */
#include "util/time.hpp"

#include <fmt/format.h>

namespace util {

namespace {

// Expects 0 to 999'999'999. 345'000'000 gives ".345", 1'500'000 gives ".001500" and 1'500 gives
// ".000001500".
std::string fraction_digits(long nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03d}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06d}", nanos / 1'000);
  return fmt::format(".{:09d}", nanos);
}

std::string date_time(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::timespec to_timespec(SystemTime tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division rounds toward zero, so times before the epoch can leave a negative remainder: -0.25 s
  // becomes second -1 plus 750'000'000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

}  // namespace

std::string format_rfc3339_local(const std::timespec& ts) {
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  const long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  // The sign is written separately: -19800 seconds gives "-05:30".
  const long abs_offset = offset < 0 ? -offset : offset;
  return date_time(tm) + fraction_digits(ts.tv_nsec) +
         fmt::format("{}{:02d}:{:02d}", sign, abs_offset / 3600, (abs_offset % 3600) / 60);
}

std::string format_rfc3339_local(SystemTime tp) { return format_rfc3339_local(to_timespec(tp)); }
std::string now_rfc3339_local() { return format_rfc3339_local(std::chrono::system_clock::now()); }

std::string format_rfc3339_utc(SystemTime tp) {
  const auto ts = to_timespec(tp);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  return date_time(tm) + fraction_digits(ts.tv_nsec) + "+00:00";
}
std::string now_rfc3339_utc() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

std::string format_utc_millis_z(SystemTime tp) {
  const auto ts = to_timespec(tp);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  // Cuts off, does not round: 417'999'999 ns is still .417.
  return date_time(tm) + fmt::format(".{:03d}Z", ts.tv_nsec / 1'000'000);
}
std::string now_utc_millis_z() { return format_utc_millis_z(std::chrono::system_clock::now()); }

std::string format_sql_timestamp(SystemTime tp) {
  const auto ts = to_timespec(tp);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_local(SystemTime tp, const char* pattern) {
  const auto ts = to_timespec(tp);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buf[256];
  // strftime returns 0 when the text does not fit in buf, and the result is then empty.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace util
