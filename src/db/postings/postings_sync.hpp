#pragma once
// The postings store's side of records sync: the postings section served to
// a paired device, and the merge of a peer's section. Both devices decide a
// conflict the same way (the later updated_at; on a tie the smaller device
// id), so pulls in both directions leave equal stores.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/core/error.hpp"
#include "db/sync_store/sync_records.hpp"
#include "util/json.hpp"

namespace db::postings {

// What a merge changed; device sync's records stats carry the same counts.
struct PostingsMergeCounts {
  std::uint64_t postings_inserted = 0;
  std::uint64_t postings_updated = 0;
  std::uint64_t postings_deleted = 0;
  std::uint64_t posting_conflicts = 0;
};

struct PostingsMergeStats : PostingsMergeCounts {
  std::vector<db::SyncConflict> conflict_details;  // at most 10
};

// (postings by id, documents by posting id then file path). A document's
// relative_path is its path under `vault_root`, else the stored path.
// Unreadable rows are left out.
DbResult<std::pair<std::vector<util::Json>, std::vector<util::Json>>> export_for_sync(const std::string& db_path,
                                                                                      const std::string& vault_root);
// Every tombstone {posting_id, deleted_at}, oldest first.
DbResult<std::vector<util::Json>> list_tombstones(const std::string& db_path);
DbResult<PostingsMergeStats> merge_remote_postings(const std::string& db_path, const std::string& vault_root,
                                                   const std::string& peer_device_id,
                                                   const std::string& own_device_id,
                                                   const std::vector<util::Json>& peer_postings,
                                                   const std::vector<util::Json>& peer_documents,
                                                   const std::vector<util::Json>& peer_tombstones);
// Removes tombstones older than 30 days; answers how many.
DbResult<std::uint64_t> purge_tombstones(const std::string& db_path);

// For tests: not for other modules.
// Writes one peer posting, replaces its document links with the peer's (paths
// refused under the vault root are dropped) and clears its tombstone.
DbResult<void> apply_remote_posting(const std::string& db_path, const std::string& vault_root,
                                    const util::Json& posting, const std::vector<util::Json>& documents);

}  // namespace db::postings
