#pragma once
// From one reported path to the index: the decision what the index has to do
// (drop a gone file, read back profile.md, relink an unchanged file, ingest a
// new or changed one), the status wrapper that runs one ingestion with its UI
// events, and the re-index of one file for the connector's tools.
#include <cstddef>
#include <functional>
#include <string>

#include "vault/ingestion_error.hpp"
#include "platform/app_handle.hpp"
#include "util/hook_slot.hpp"

namespace ingestion {

// Applies one settled change of a path (the watcher's debounce workers call
// it). Uses the current database path when one is set. A path whose metadata
// reads as missing (ENOENT, ENOTDIR) leaves the index and the sync manifest;
// any other failure to read it is reported and changes nothing, so a file
// that is only unreadable for a moment never loses its records.
void handle_path_change(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app);

// Ingests the file when it is new or changed; relinks it when it is unchanged.
// Ignored, unsupported and the profile file are handled as such. Failures are
// reported through events and the console, never returned.
void ingest_or_update_file(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app);

// The status wrapper: one ingestion of `path` with its "processing" and final
// events, the file-cache row and the timeline entry. A second run for a path
// already in flight is dropped with a console line.
void ingest_file_with_status(const std::string& path, const std::string& db_path,
                             const platform::AppHandlePtr& app);

// Re-links an unchanged, indexed file to the graph; failures are printed.
void relink_cached_file(const std::string& db_path, const std::string& path);

// Clears the file's chunks and cache row and processes it again, without
// status events and without writing the cache.
IngestionResult<std::size_t> reindex_file(const std::string& path, const std::string& db_path);

// Tells device sync that a file changed or is gone. Installed by device sync
// at start-up (it sits above ingestion); without it nothing is told.
using ManifestUpdate = std::function<void(const std::string& db_path, const std::string& path, bool removed)>;
extern util::HookSlot<ManifestUpdate> manifest_update_hook;
void notify_manifest(const std::string& db_path, const std::string& path, bool removed);

}  // namespace ingestion
