#pragma once
// The fingerprint that tells a changed file from an unchanged one: its
// modification time as UTC text and its size. UTC, so that a change of the
// computer's time zone never makes every file look changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vault {

struct FileFingerprint {
  std::string last_modified;  // UTC RFC 3339 with "+00:00"; empty when unreadable
  std::int64_t size = 0;      // bytes; 0 when unreadable
  bool operator==(const FileFingerprint&) const = default;
};

// The modification time and size that ingestion records in the file cache.
FileFingerprint file_fingerprint(std::string_view path);

// A recorded modification time in another offset ("2025-03-01T10:30:12.5+01:00"),
// as the same instant in the fingerprint's UTC form, fraction digits kept;
// nothing when the text is already UTC or is not such a time.
std::optional<std::string> fingerprint_time_as_utc(std::string_view recorded);

}  // namespace vault
