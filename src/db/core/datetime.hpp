#pragma once
// The one reader of the date and date-time texts that users, agents and stored
// rows supply.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// A date-time without time zone; fractions of a second are kept (to the
// nanosecond), so two instants within one second still compare.
using NaiveDateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 with an offset (brought to UTC), or "%Y-%m-%d %H:%M:%S",
// "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d" read as
// they stand. Nothing when the whole text matches none of them.
std::optional<NaiveDateTime> parse_flexible_datetime(std::string_view text);

// Brings a date-time text to the store's timestamp form, UTC with three
// fraction digits and "Z" (RFC 3339 with a zone, or a zone-less
// "YYYY-MM-DD[ T]HH:MM:SS[.f]" read as UTC); other text comes back trimmed and
// otherwise unchanged.
std::string normalize_timestamp(std::string_view text);

}  // namespace db
