#pragma once
// Record helpers shared by the stores' peer merges and device sync: rows by
// id, the names of differing keys, and the conflict record.
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

namespace device_sync {

struct SyncConflict {
  std::string kind;
  std::string id;
  std::vector<std::string> differing;
  std::string winner;  // "this device" or "peer"
  bool applied = false;
  util::Json to_json() const;
};

// Each row under the text of its "id"; rows without one are dropped, a later
// duplicate wins.
std::unordered_map<std::string, util::Json> index_rows_by_id(const std::vector<util::Json>& rows);

// Names of the keys whose values differ (a "fields" object contributes
// "fields.<key>"); "(value)" when the two are unequal non-objects.
std::vector<std::string> differing_fields(const util::Json& local, const util::Json& peer);

}  // namespace device_sync
