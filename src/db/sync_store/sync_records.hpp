#pragma once
// Record helpers shared by the stores' peer merges and device sync: rows by
// id, the names of differing keys, and the conflict record.
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

namespace db {

struct SyncConflict {
  std::string kind;
  std::string id;
  std::vector<std::string> differing;
  std::string winner;  // "this device" or "peer"
  bool applied = false;
  // "<kind> <id> differs in [<a, b>]; <winner> wins", plus " (peer's version
  // written here)" when applied.
  std::string describe() const;
};
void to_json(util::Json& json, const SyncConflict& conflict);

inline constexpr std::size_t kMaxConflictDetails = 10;

// Appends while the list holds fewer than kMaxConflictDetails; drops otherwise.
void push_conflict_detail(std::vector<SyncConflict>& details, SyncConflict conflict);

// Each row under the text of its "id"; rows without one are dropped, a later
// duplicate wins.
std::unordered_map<std::string, util::Json> index_rows_by_id(const std::vector<util::Json>& rows);

// Names of the keys whose values differ (a "fields" object contributes
// "fields.<key>"); "(value)" when the two are unequal non-objects.
std::vector<std::string> differing_fields(const util::Json& local, const util::Json& peer);

// What differs between this device's documents of a posting and the peer's:
// "documents (<n> only here)", "documents (<m> only on peer)", then
// "documents.<key>" for documents on both sides, or "documents (order only)".
std::vector<std::string> posting_differing_fields(const std::vector<util::Json>& here,
                                                  const std::vector<util::Json>& peer);

// Posting id -> deletion time of tombstone rows {posting_id, deleted_at};
// rows lacking either text are dropped, a later duplicate wins.
std::unordered_map<std::string, std::string> collect_posting_tombstones(const std::vector<util::Json>& rows);

namespace task_sync {
// Task rows by "id", tombstone rows by "task_id"; rows without the text are
// left out, a later duplicate wins.
std::unordered_map<std::string, util::Json> index_tasks_by_id(const std::vector<util::Json>& rows);
std::unordered_map<std::string, util::Json> index_tombstones_by_task_id(const std::vector<util::Json>& rows);
}  // namespace task_sync

}  // namespace db
