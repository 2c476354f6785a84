/*
 * Turns a file's state into comparable text and size, and rewrites times recorded with another
 * offset into that same text form. The rewriting is a strict parse by fixed positions, followed by
 * a shift to UTC; the fraction is carried across as text, so no digit is rounded or lost.
 */
#include "vault/fingerprint.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "util/time.hpp"
#include "vault/long_paths.hpp"

namespace vault {

namespace {

// Accepts plain digits only, no sign or space. `value` is meaningful only after a true result,
// since a failure can leave it half built.
bool digits_at(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

FileFingerprint file_fingerprint(std::string_view path) {
  struct stat st{};
  // A failed stat gives the default fingerprint, empty text and size 0, rather than an error.
  if (stat_any_length(std::string(path), st, true) != 0) return {};
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const util::SystemTime modified(std::chrono::duration_cast<util::SystemTime::duration>(since_epoch));
  return {util::format_rfc3339_utc(modified), static_cast<std::int64_t>(st.st_size)};
}

std::optional<std::string> fingerprint_time_as_utc(std::string_view recorded) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](+|-)HH:MM
  int year, month, day, hour, minute, second;
  // 25 is the length without a fraction: 19 for date and time, 6 for the offset. Testing it first
  // keeps the fixed indexes here, and recorded[19] below, inside the text.
  if (recorded.size() < 25 || !digits_at(recorded, 0, 4, year) || recorded[4] != '-' ||
      !digits_at(recorded, 5, 2, month) || recorded[7] != '-' || !digits_at(recorded, 8, 2, day) ||
      recorded[10] != 'T' || !digits_at(recorded, 11, 2, hour) || recorded[13] != ':' ||
      !digits_at(recorded, 14, 2, minute) || recorded[16] != ':' || !digits_at(recorded, 17, 2, second))
    return std::nullopt;
  std::size_t pos = 19;
  std::string_view fraction;
  if (recorded[pos] == '.') {
    const std::size_t start = pos;
    ++pos;
    while (pos < recorded.size() && recorded[pos] >= '0' && recorded[pos] <= '9') ++pos;
    // The dot is kept in the fraction. In "2025-03-01T10:30:12.5+01:00" it is ".5" and pos becomes
    // 21.
    fraction = recorded.substr(start, pos - start);
  }
  int offset_hours, offset_minutes;
  // Exactly six characters must remain, which also guards the indexes that follow.
  if (recorded.size() != pos + 6 || (recorded[pos] != '+' && recorded[pos] != '-') ||
      !digits_at(recorded, pos + 1, 2, offset_hours) || recorded[pos + 3] != ':' ||
      !digits_at(recorded, pos + 4, 2, offset_minutes))
    return std::nullopt;
  // Only this spelling counts as already converted; "-00:00" goes on and comes out as "+00:00".
  if (recorded.substr(pos) == "+00:00") return std::nullopt;
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  const int sign = recorded[pos] == '-' ? -1 : 1;
  // timegm reads the fields as if they were UTC, so the offset is taken away: 00:30 on 1 March
  // 2025 at +01:00 becomes 23:30 on 28 February.
  const std::time_t instant = ::timegm(&local) - sign * (offset_hours * 3600 + offset_minutes * 60);
  std::tm utc{};
  if (!::gmtime_r(&instant, &utc)) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

}  // namespace vault
