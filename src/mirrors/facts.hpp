#pragma once
// facts.md: a readable, hand-editable Markdown copy of the user's facts in a
// private folder outside every watched folder. Export writes it (never over
// edits that were not imported, unless forced); the import previews the
// user's edits block by block and applies them through the ordinary fact
// operations. Each block carries a revision stamp ("rev") of its content, so
// an edit of a fact that changed in the app since is recognised as stale.
#include <cstdint>
#include <map>
#include <unordered_set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace mirrors::facts_mirror {

using util::Json;

inline constexpr std::string_view kFactsFileName = "facts.md";
inline constexpr std::string_view kMarkerFileName = ".facts.md.exported";

// Export --------------------------------------------------------------------

db::DbResult<Json> export_facts_file(const std::string& db_path, const std::string& facts_folder,
                                 const std::vector<std::string>& watched_folders, bool force);
db::DbResult<std::string> render_facts_file(const std::string& db_path);
db::DbResult<void> write_facts_file(const std::string& facts_folder, const std::string& text);
db::DbResult<void> check_facts_folder_outside_vault(const std::string& facts_folder,
                                                const std::vector<std::string>& watched_folders);

std::string fact_rev(const std::string& domain, const std::string& kind, const std::string& statement,
                     const Json& fields, const std::vector<std::string>& tags);
std::string rev_of_fact(const Json& fact);
// Keys of every object sorted by bytes, at every depth.
Json canonical_json(const Json& value);
std::string mark_read_only_line(std::string_view line);

// Import --------------------------------------------------------------------

struct ChangeApply {
  enum class Kind { None, Create, Update };
  Kind kind = Kind::None;
  // Create
  std::string domain, kind_name, statement;
  Json fields = Json::object();
  std::vector<std::string> tags;
  // Update
  std::string id;
  std::optional<std::string> new_domain, new_kind;
  Json patch = Json::object();
};

struct FactsFileChange {
  std::string action;  // create, update, unchanged, skip, stale, error
  std::string label;
  std::uint64_t line = 0;
  std::vector<std::string> changes;
  std::optional<std::string> note;
  ChangeApply apply;
};

struct FactsFilePlan {
  std::string digest;
  std::vector<FactsFileChange> changes;
  std::uint64_t not_in_file = 0;
};

db::DbResult<std::string> read_facts_file(const std::string& facts_folder);
db::DbResult<FactsFilePlan> plan_facts_file_import(const std::string& db_path, const std::string& text);
// The stored facts blocks are compared with, read once per import: by id
// (rejected facts left out), and the identical-fact keys of those facts.
struct StoredFacts {
  std::map<std::string, Json> by_id;
  std::unordered_set<std::string> identical;
};
FactsFileChange diff_facts_file(std::uint64_t line, const std::string& block_text, const StoredFacts& stored);
db::DbResult<Json> preview_facts_file(const std::string& db_path, const std::string& facts_folder,
                                  const std::vector<std::string>& watched_folders);
db::DbResult<Json> apply_facts_file(const std::string& db_path, const std::string& facts_folder,
                                const std::vector<std::string>& watched_folders, const std::string& digest);
void to_json(Json& json, const FactsFileChange& change);
// The first 60 characters, "…" when longer, line feeds as blanks.
std::string change_label(std::string_view text);

}  // namespace mirrors::facts_mirror
