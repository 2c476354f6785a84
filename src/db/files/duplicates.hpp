#pragma once
// The duplicate-file report of the indexed files: identical copies (same size
// and SHA-256) and diverged copies (same folder and file name, ignoring case,
// different content). Only files sharing a size with another are read, within
// a byte budget per run; hashes are cached in file_content_hashes by path,
// modification text and size, so a later run continues where one stopped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db::duplicates {

// Read-only towards files and index; writes only the hash cache.
DbResult<util::Json> find_duplicate_files(const std::string& db_path, std::uint64_t hash_budget_bytes);

// For tests: not for other modules.
// The stored text of the deepest watch root holding `path` (byte-exact
// components), or none.
std::optional<std::string> root_for_path(const std::vector<std::string>& roots, std::string_view path);
// root_for_path, or "(outside any root)".
std::string root_label_for_path(const std::vector<std::string>& roots, std::string_view path);

}  // namespace db::duplicates
