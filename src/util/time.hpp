#pragma once
// Timestamp texts shared by every module.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace util {

using SystemTime = std::chrono::system_clock::time_point;

// Local time, RFC 3339 with a numeric offset (never "Z") and 0, 3, 6 or 9
// fraction digits: the fewest that show the sub-second part exactly.
// Example: 2025-03-01T09:30:12.345+01:00.
std::string format_rfc3339_local(const std::timespec& ts);
std::string format_rfc3339_local(SystemTime tp);
std::string now_rfc3339_local();

// UTC, RFC 3339 with offset "+00:00" and 0/3/6/9 fraction digits as above.
std::string format_rfc3339_utc(SystemTime tp);
std::string now_rfc3339_utc();

// UTC with exactly three fraction digits and "Z": 2025-01-31T08:15:02.417Z.
std::string format_utc_millis_z(SystemTime tp);
std::string now_utc_millis_z();

// strftime over the local time of `tp`.
std::string format_local(SystemTime tp, const char* pattern);

// Nanoseconds since the epoch of a time since the epoch: a file time (stat's
// st_mtim, st_ctim) or the real-time clock's.
inline std::int64_t nanoseconds(const std::timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The database's CURRENT_TIMESTAMP form: "YYYY-MM-DD HH:MM:SS" in UTC.
std::string format_sql_timestamp(SystemTime tp);

}  // namespace util
