#pragma once
// The facts store's side of device sync: the rows and tombstones sent to a
// paired device, the writer of a peer's row, the merge of a peer's section
// and the purge of old tombstones. Both devices decide every conflict the
// same way, so two pulls in each direction leave equal stores.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/core/error.hpp"
#include "db/sync_store/sync_records.hpp"
#include "util/json.hpp"

namespace db::facts {

// What a merge changed; device sync's records stats carry the same counts.
struct FactMergeCounts {
  std::uint64_t facts_inserted = 0;
  std::uint64_t facts_updated = 0;
  std::uint64_t facts_deleted = 0;
  std::uint64_t facts_status_changed = 0;
  std::uint64_t fact_conflicts = 0;
  std::uint64_t disputes_created = 0;
};

struct FactMergeResult : FactMergeCounts {
  std::vector<db::SyncConflict> conflict_details;  // at most 10
};

using db::kMaxConflictDetails;

// Every fact in the sync row form, in table order.
DbResult<std::vector<util::Json>> fact_rows_for_sync(const std::string& db_path);
// Every tombstone as {"fact_id", "deleted_at"}.
DbResult<std::vector<util::Json>> load_fact_tombstones(const std::string& db_path);
DbResult<void> save_fact_tombstone(const std::string& db_path, const std::string& fact_id,
                                   const std::string& deleted_at);

DbResult<FactMergeResult> merge_peer_facts(const std::string& db_path, const std::string& peer_device_id,
                                           const std::string& own_device_id, const std::vector<util::Json>& peer_rows,
                                           const std::vector<util::Json>& peer_tombstones);

// Removes tombstones older than 30 days; answers how many.
DbResult<std::uint64_t> purge_fact_tombstones(const std::string& db_path);

// For tests: not for other modules.
// Inserts or overwrites the row with the same id and drops that id's tombstone.
DbResult<void> upsert_fact_row(const std::string& db_path, const util::Json& row);

}  // namespace db::facts
