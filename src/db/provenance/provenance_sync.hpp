#pragma once
// Document provenance between paired devices: this device's marks with paths
// relative to the sync root, and the merge of a peer's marks.
#include <cstdint>
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// One {relative_path, provenance, set_by, set_at} per mark, by source file.
// A file outside the sync root travels with its whole path; a NULL set_at
// as the time of the call. Unreadable rows are left out.
DbResult<std::vector<util::Json>> list_document_provenance(const std::string& db_path, const std::string& sync_root);

// Applies a peer's rows against the local marks as they were before the
// merge: a later set_at wins; a local "source" yields to a peer "derived" of
// the same time. Rows with a path refused under the sync root or an unknown
// mark are skipped. Answers the number of rows written.
DbResult<std::uint64_t> merge_document_provenance(const std::string& db_path, const std::string& sync_root,
                                                  const std::vector<util::Json>& peer_rows);

}  // namespace db
