#pragma once
// The sync_agreed_hashes table: per paired device and "/"-separated path, the
// version both sides last agreed on: a content hash (a pull installed the
// peer's version, or found the same content on both sides) or a deletion
// (a pull deleted the file as the peer had, or found it deleted on both
// sides). A pull that finds the two sides different asks it which side
// changed since: only a path both sides changed is a conflict. The record is
// local; nothing of it travels. Beside it, the contents this device itself
// held at each path (sync_held_hashes, kept by the manifest's triggers).
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/core/error.hpp"

namespace db {

struct AgreedVersion {
  std::string content_hash;  // a deletion's is that of the content deleted
  bool deleted = false;

  bool operator==(const AgreedVersion&) const = default;
};

// relative_path → agreed version for one device.
DbResult<std::unordered_map<std::string, AgreedVersion>> list_agreed_hashes(const std::string& db_path,
                                                                            const std::string& device_id);

// The same for `paths` only (a path without a record is left out).
DbResult<std::unordered_map<std::string, AgreedVersion>> list_agreed_hashes(const std::string& db_path,
                                                                            const std::string& device_id,
                                                                            const std::vector<std::string>& paths);

// Writes (relative_path, version) pairs for the device, all in one
// transaction; a path's earlier version is replaced.
DbResult<void> record_agreed_hashes(const std::string& db_path, const std::string& device_id,
                                    const std::vector<std::pair<std::string, AgreedVersion>>& agreed);

// The contents this device's row of `relative_path` has had, each with how
// late it took it (a larger number is later); "" stands for a deletion.
DbResult<std::unordered_map<std::string, std::int64_t>> list_held_hashes(const std::string& db_path,
                                                                         const std::string& relative_path);

}  // namespace db
