#pragma once
// Watched folders: adding under the overlap rule, listing, the missing flag,
// the folder device sync uses and the choice of the primary folder ("the
// vault").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// One row of watch_roots. `label` is null when none was stored; a disabled
// row stays listed but is never watched.
struct WatchRoot {
  std::string root_id;
  std::optional<std::string> label;
  std::string added_at;
  bool enabled = true;
  bool missing = false;
};

// {root_id, label, added_at, enabled, missing}, in that order.
void to_json(util::Json& out, const WatchRoot& root);
// Reads the same keys; only root_id is required (a string).
void from_json(const util::Json& in, WatchRoot& root);

// The folder text as the caller gave it, less trailing "/" (the root "/" stays).
std::string watch_root_id(std::string_view folder);

// Adds (or re-adds, moving it to the end of the list) a watched folder.
// Refuses a folder that is not an existing directory and one that overlaps an
// enabled watched folder. Returns {"root_id", "label"}.
DbResult<util::Json> add_watch_root(const std::string& db_path, std::string_view folder,
                                    std::optional<std::string> label = std::nullopt);

// Every row, oldest first.
DbResult<std::vector<WatchRoot>> list_watch_roots(const std::string& db_path);

// Sets the missing flag of the row whose root_id equals `root_id` exactly.
DbResult<void> set_watch_root_missing(const std::string& db_path, std::string_view root_id, bool missing);

// The root_id of every row, enabled or not, in order.
std::vector<std::string> watch_root_ids(const std::vector<WatchRoot>& roots);

// Chooses the sync root among the watch folders: the folder's own root_id is
// stored. Refuses a path that is no watch folder, a disabled folder and one
// that is not a directory on disk now (in that order), leaving the setting.
DbResult<void> set_device_sync_root(const std::string& db_path, const std::string& root_id);

// The watch folder device sync uses: the first watch root (in list order,
// enabled or not) that is the same folder as the "device_sync_root" setting;
// else the first watch root; nothing when there is no watch root.
DbResult<std::optional<std::string>> get_device_sync_root(const std::string& db_path);

// The primary watched folder: `preferred` when it names an enabled existing
// root (or when there is none), else the device-sync folder, else the oldest
// enabled existing root. Never fails.
std::string primary_watch_root(const std::string& db_path, std::string_view preferred);

}  // namespace db
