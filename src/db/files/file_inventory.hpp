#pragma once
// The indexed files, the distinct source_file values of the chunk table: the
// inventory (whole or narrowed by path words, from each file's row of
// indexed_files), the lookup of a name
// an agent gives among them, and its resolution to one file inside the
// watched folders.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db {

// Normalised path -> the stored source_file variants that normalise to it.
using MatchGroups = std::map<std::string, std::vector<std::string>>;

struct FileGroup {
  std::string path;                   // the normalised key; empty for no match
  std::vector<std::string> variants;  // stored forms, ascending
};

// {path, chunks_count, added_at, provenance, likely_generated}, newest first.
DbResult<std::vector<util::Json>> list_ingested_files(const std::string& db_path);
// The entries whose path holds every word of `query`; all of them for a blank query.
DbResult<std::vector<util::Json>> search_ingested_files(const std::string& db_path, std::string_view query);

struct IngestedFilesPage {
  std::vector<util::Json> files;  // the page's entries, in inventory order
  std::uint64_t total = 0;        // entries of the whole (narrowed) inventory
};
// At most `limit` entries of search_ingested_files from `offset` on, and how
// many there are in all: a call holds one page, whatever the vault's size.
DbResult<IngestedFilesPage> ingested_files_page(const std::string& db_path, std::string_view query,
                                                std::uint64_t offset, std::uint64_t limit);

DbResult<MatchGroups> find_source_files_like(Connection& conn, std::string_view name);
// One group, or "Multiple files match ..." when the name stays ambiguous.
DbResult<FileGroup> narrow_source_file_groups(const MatchGroups& groups, std::string_view name);
// The stored variants of the one file `name` designates; empty when none matches.
DbResult<std::vector<std::string>> source_files_for_name(Connection& conn, std::string_view name);

// The path of one indexed or existing file inside the given folder or a watched
// folder; refuses names that leave them (also through links).
DbResult<std::string> resolve_indexed_file(const std::string& db_path, std::string_view folder,
                                           std::string_view file_name);

// For tests: not for other modules.
// The smallest variant in byte order.
std::string first_group_path(const std::vector<std::string>& variants);

}  // namespace db
