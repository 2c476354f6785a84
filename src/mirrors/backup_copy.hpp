#pragma once
// Holds ingestion:: names; sits in mirrors/, below ingestion, with the other files written from the store and read back.
// Copies a vault file aside before the system replaces it.
#include <filesystem>
#include <optional>

#include "vault/ingestion_error.hpp"

namespace ingestion {

// When the file exists, copies it to "{path}.before-overwrite-{%Y%m%d-%H%M%S}"
// (local time; "-1", "-2"... appended while that name is taken) and keeps at
// most the five newest copies of the file. Nothing when there is no file. A
// failed copy is the extraction case "Failed to back up existing file before
// overwrite: {}" for the file.
IngestionResult<std::optional<std::filesystem::path>> backup_before_overwrite(const std::filesystem::path& path);

}  // namespace ingestion
