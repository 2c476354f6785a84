#pragma once
// Copies a vault file aside before the system replaces it.
#include <filesystem>
#include <optional>

#include "vault/ingestion_error.hpp"

namespace mirrors {

// When the file `path` (below the folder `vault`) exists, copies it to
// "{path}.before-overwrite-{%Y%m%d-%H%M%S}" (local time; "-1", "-2"...
// appended while that name is taken) and keeps at most the five newest copies
// of the file. Nothing when there is no file. The original is read and the
// copy written beneath the vault's folder (open_dir_beneath): a path that
// leaves the vault, a folder link that leads out of it, a file that is itself
// a symbolic link or is not a regular file is refused, as is any failed copy, with the
// extraction case "Failed to back up existing file before overwrite: {}" for
// the file.
vault::IngestionResult<std::optional<std::filesystem::path>> backup_before_overwrite(const std::filesystem::path& vault,
                                                                              const std::filesystem::path& path);

// Removes a copy made above (a write after it failed), beneath `vault` the
// same way; nothing when there is none.
void drop_backup_copy(const std::filesystem::path& vault, const std::optional<std::filesystem::path>& copy);

}  // namespace mirrors
