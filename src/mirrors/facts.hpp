#pragma once
// facts.md: a readable, hand-editable Markdown copy of the user's facts in a
// private folder outside every watched folder. Export writes it (never over
// edits that were not imported, unless forced); the import previews the
// user's edits block by block and applies them through the ordinary fact
// operations. Each block carries a revision stamp ("rev") of its content, so
// an edit of a fact that changed in the app since is recognised as stale.
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace mirrors::facts_mirror {

using util::Json;

inline constexpr std::string_view kFactsFileName = "facts.md";

// Export --------------------------------------------------------------------

db::DbResult<Json> export_facts_file(const std::string& db_path, const std::string& facts_folder,
                                 const std::vector<std::string>& watched_folders, bool force);

// Import --------------------------------------------------------------------

db::DbResult<Json> preview_facts_file(const std::string& db_path, const std::string& facts_folder,
                                  const std::vector<std::string>& watched_folders);
db::DbResult<Json> apply_facts_file(const std::string& db_path, const std::string& facts_folder,
                                const std::vector<std::string>& watched_folders, const std::string& digest);

// For tests: not for other modules.
std::string fact_rev(const std::string& domain, const std::string& kind, const std::string& statement,
                     const Json& fields, const std::vector<std::string>& tags);

}  // namespace mirrors::facts_mirror
