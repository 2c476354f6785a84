#pragma once
// Taking files out of the index: chunks (and their keyword entries), the file
// cache row, extracted tables, the file's graph entity with its relations,
// and the task or outcome entity of a mirror file; under every stored form of
// the path. Also the removal of a watched folder with its documents.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db {

DbResult<void> remove_file_from_index(const std::string& db_path, std::string_view file_path);

// Removes each file's records, each file whole, in as few commits as a bound
// on how long one may hold the write lock allows (a few for thousands of
// files). Stops at the first failure; the files removed before it stay
// removed, so calling again with the same paths completes the removal.
// Returns the number of paths given; `indexed`, when given, receives those
// of them that had chunks. A path for which `keep` (asked while the write
// lock is held, so nothing changes between its answer and the removal)
// answers true keeps its records.
DbResult<std::uint64_t> remove_files_from_index(const std::string& db_path, const std::vector<std::string>& paths,
                                                std::vector<std::string>* indexed = nullptr,
                                                const std::function<bool(const std::string& path)>& keep = {});

// The files the index holds below `folder` (not `folder` itself): chunks,
// file-cache rows and extracted tables, each file once under its key.
DbResult<std::vector<std::string>> indexed_files_below(const std::string& db_path, std::string_view folder);

// Only the chunks, before a file is ingested again.
DbResult<void> delete_chunks_for_file(const std::string& db_path, std::string_view file_path);

enum class RemoveFromDisk { No, Yes };

// The agents' document deletion: index records, provenance, posting links
// and, when asked, the file itself, all in one commit (nothing of it when the
// file cannot be removed). A file on disk is deleted only when it lies inside
// a watched folder (links resolved).
DbResult<void> delete_document(const std::string& db_path, std::string_view file_path, RemoveFromDisk remove);

// Removes the watched folder's documents from the index, then its row.
// Refuses to remove the last folder, and the device-sync folder while a
// device is paired. Returns the number of documents removed.
DbResult<std::uint64_t> remove_watch_root(const std::string& db_path, std::string_view folder);

}  // namespace db
