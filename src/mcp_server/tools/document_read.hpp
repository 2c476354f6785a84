#pragma once
// Reads one indexed vault document for the tools that check or link what an
// agent wrote: a relative name inside the vault, at most 1,000,000 bytes of
// UTF-8 text.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/core/error.hpp"

namespace mcp_server {

struct VaultDocument {
  std::string path;  // as the index lookup resolved it
  std::string text;
};

// Refusals are the Query case: "'filename' is required", "filename must be a
// path inside the vault (no absolute paths or '..')", the lookup's own error,
// "file could not be read", "file is too large to read (over 1 MB)", "file is
// not readable as UTF-8 text".
db::DbResult<VaultDocument> file_too_large_guard(const std::string& db_path, const std::string& vault_path,
                                                 std::string_view filename);

}  // namespace mcp_server
