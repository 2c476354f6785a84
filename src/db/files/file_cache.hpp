#pragma once
// What ingestion last saw of each file: its modification text and size, and
// whether it was indexed or skipped (with the reason). Keyed by the
// normalised path; rows are always written whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/core/error.hpp"

namespace db {

// True when the row for the file holds exactly this modification text and size
// (indexed or skipped alike).
DbResult<bool> cached_file_state(const std::string& db_path, std::string_view file_path,
                                 std::string_view last_modified, std::int64_t size);

// The reason of a skipped row matching all three values; none otherwise.
DbResult<std::optional<std::string>> cached_skip_reason(const std::string& db_path, std::string_view file_path,
                                                        std::string_view last_modified, std::int64_t size);

DbResult<void> mark_file_indexed(const std::string& db_path, std::string_view file_path,
                                 std::string_view last_modified, std::int64_t size);

DbResult<void> mark_file_skipped(const std::string& db_path, std::string_view file_path,
                                 std::string_view last_modified, std::int64_t size, std::string_view reason);

// Rewrites rows whose modification text is a local time with an offset into
// the UTC form of the same instant (fingerprints were once local), so a file
// is not re-indexed for a changed form alone. Returns the rows rewritten.
DbResult<std::size_t> convert_local_fingerprints(const std::string& db_path);

// Removes the row under the key, and a row whose backslashes read as "/" equal it.
DbResult<void> delete_file_cache_entry(const std::string& db_path, std::string_view file_path);

}  // namespace db
