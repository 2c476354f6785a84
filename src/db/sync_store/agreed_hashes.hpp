#pragma once
// The sync_agreed_hashes table: per paired device and "/"-separated path, the
// content hash both sides last agreed on (a pull installed the peer's
// version, or found the same content on both sides). A pull that finds the
// two versions different asks it which side changed since: only a path both
// sides changed is a conflict. The record is local; nothing of it travels.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/core/error.hpp"

namespace db {

// relative_path → agreed content hash for one device.
DbResult<std::unordered_map<std::string, std::string>> list_agreed_hashes(const std::string& db_path,
                                                                          const std::string& device_id);

// The same for `paths` only (a path without a record is left out).
DbResult<std::unordered_map<std::string, std::string>> list_agreed_hashes(const std::string& db_path,
                                                                          const std::string& device_id,
                                                                          const std::vector<std::string>& paths);

// Writes (relative_path, content_hash) pairs for the device, all in one
// transaction; a path's earlier hash is replaced.
DbResult<void> record_agreed_hashes(const std::string& db_path, const std::string& device_id,
                                    const std::vector<std::pair<std::string, std::string>>& agreed);

}  // namespace db
