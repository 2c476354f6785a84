/*
 * Lists, searches and pages the indexed files, and turns a name given by a caller into stored
 * paths. The inventory calls share one select and one order, read rows into JSON objects and then
 * annotate them with their provenance. Name lookup runs in two steps: find_source_files_like
 * collects the matching stored paths, grouped by normalised path, and narrow_source_file_groups
 * settles on one group or reports the ambiguity. resolve_indexed_file builds on both and then
 * accepts only a path inside the given folder or a watch root.
 */
#include "db/files/file_inventory.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "db/core/store_support.hpp"
#include "db/files/watch_roots.hpp"
#include "db/provenance/provenance.hpp"
#include "db/search/search_filters.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "vault/generated_documents.hpp"

namespace db {

namespace {

namespace fs = std::filesystem;

// One row per file, kept in step with its chunks, read in the order of its
// index: a call reads the files' rows, never the chunks, and sorts nothing.
constexpr std::string_view kInventorySelect = "SELECT source_file, chunks_count, added_at FROM indexed_files ";
// The path breaks ties between files added at the same time. Without it, rows could change places
// between two page requests and be shown twice or not at all.
constexpr std::string_view kInventoryTail = " ORDER BY added_at DESC, source_file";

std::string slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Reads columns by position, so it depends on the column order of kInventorySelect. A NULL path or
// time fails the whole listing.
DbResult<std::vector<util::Json>> read_entries(Statement& stmt) {
  std::vector<util::Json> entries;
  while (VTRY(stmt.step())) {
    if (stmt.is_null(0) || stmt.is_null(2)) {
      return std::unexpected(DbError::query("Invalid column type Null in file inventory row"));
    }
    util::Json entry = util::Json::object();
    entry["path"] = stmt.column_text(0);
    entry["chunks_count"] = stmt.column_int(1);
    entry["added_at"] = stmt.column_text(2);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Lexically inside: every component of `folder` starts `path`.
bool components_within(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/a/b" holds "/a/b/c" but not "/a/bc". The end of path is
    // tested first because a shorter path has no component left to read.
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

// Adds provenance and likely_generated to each entry object.
DbResult<void> annotate_file_entries(Connection& conn, std::vector<util::Json>& entries) {
  // Read once for all entries, not once per file.
  const auto derived = VTRY(list_derived_documents(conn));
  for (auto& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string path = entry.contains("path") && entry["path"].is_string() ? entry["path"].get<std::string>() : "";
    // Looked up in normalised form, so a path stored with another spelling is still recognised.
    const bool is_derived = derived.contains(util::normalize_path(path));
    entry["provenance"] = is_derived ? "derived" : "source";
    // A file known to be derived is never also marked as likely generated; the guess is made only
    // for the others.
    entry["likely_generated"] = !is_derived && vault::is_likely_generated_document(path);
  }
  return {};
}

}  // namespace

DbResult<std::vector<util::Json>> list_ingested_files(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(std::string(kInventorySelect) + std::string(kInventoryTail)));
  auto entries = VTRY(read_entries(stmt));
  VTRY_VOID(annotate_file_entries(conn, entries));
  return entries;
}

namespace {

// The lower-cased words of a query, "\\" read as "/"; none for a blank one.
std::vector<std::string> path_words(std::string_view query) {
  std::vector<std::string> words;
  for (auto word : util::split_white_space(util::trim(query))) words.push_back(slashes(util::to_lower(word)));
  return words;
}

// " WHERE" and one test per word, joined by " AND "; empty for no words.
std::string words_filter(const std::vector<std::string>& words) {
  std::string sql;
  for (std::size_t i = 0; i < words.size(); ++i) {
    sql += i == 0 ? "WHERE " : " AND ";
    sql += "LOWER(REPLACE(source_file, '\\', '/')) LIKE ? ESCAPE '\\'";
  }
  return sql;
}

DbResult<void> bind_words(Statement& stmt, const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Wildcards are kept here, so "%" and "_" in a search word act as LIKE wildcards, unlike in
    // find_source_files_like.
    VTRY_VOID(stmt.bind(static_cast<int>(i + 1), like_contains(words[i], LikeWildcards::Keep)));
  }
  return {};
}

// A value above INT64_MAX would turn negative in the cast, and SQLite reads a negative LIMIT as no
// limit at all.
std::int64_t as_bound(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace

DbResult<std::vector<util::Json>> search_ingested_files(const std::string& db_path, std::string_view query) {
  const auto words = path_words(query);
  if (words.empty()) return list_ingested_files(db_path);
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(std::string(kInventorySelect) + words_filter(words) + std::string(kInventoryTail)));
  VTRY_VOID(bind_words(stmt, words));
  auto entries = VTRY(read_entries(stmt));
  VTRY_VOID(annotate_file_entries(conn, entries));
  return entries;
}

DbResult<IngestedFilesPage> ingested_files_page(const std::string& db_path, std::string_view query,
                                                std::uint64_t offset, std::uint64_t limit) {
  const auto words = path_words(query);
  // Empty for a blank query, in which case both the count and the page cover all files.
  const std::string filter = words_filter(words);
  auto conn = VTRY(open_store(db_path));
  // The count and the page from one snapshot of the files.
  auto snapshot = VTRY(Transaction::begin(conn));
  IngestedFilesPage page;
  {
    auto counted = VTRY(conn.prepare("SELECT COUNT(*) FROM indexed_files " + filter));
    VTRY_VOID(bind_words(counted, words));
    VTRY(counted.step());
    page.total = static_cast<std::uint64_t>(counted.column_int(0));
  }
  auto stmt =
      VTRY(conn.prepare(std::string(kInventorySelect) + filter + std::string(kInventoryTail) + " LIMIT ? OFFSET ?"));
  VTRY_VOID(bind_words(stmt, words));
  // The words take the first parameters, so with two words the limit is number 3 and the offset
  // number 4.
  VTRY_VOID(stmt.bind(static_cast<int>(words.size() + 1), as_bound(limit)));
  VTRY_VOID(stmt.bind(static_cast<int>(words.size() + 2), as_bound(offset)));
  page.files = VTRY(read_entries(stmt));
  VTRY_VOID(annotate_file_entries(conn, page.files));
  return page;
}

// Searches the paths stored with the chunks, not the inventory table. Stored spellings that
// normalise to the same path fall into one group, so they count as one file later.
DbResult<MatchGroups> find_source_files_like(Connection& conn, std::string_view name) {
  // A name is matched as text: "%" or "_" in it never stands for other characters.
  const std::string pattern = like_contains(slashes(util::trim(name)), LikeWildcards::Escape);
  auto stmt = VTRY(
      conn.prepare("SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL AND "
                   "REPLACE(source_file, '\\', '/') LIKE ? ESCAPE '\\' ORDER BY source_file ASC"));
  VTRY_VOID(stmt.bind(1, pattern));
  MatchGroups groups;
  while (VTRY(stmt.step())) {
    auto stored = stmt.column_optional_text(0);
    if (!stored) continue;
    groups[util::normalize_path(*stored)].push_back(std::move(*stored));
  }
  return groups;
}

// No group gives an empty FileGroup and a single group is taken as it is. Among several, the one
// whose file name equals the wanted name wins: for "plan.md", "/a/plan.md" is chosen over
// "/a/old-plan.md". With no such group, or more than one, the error lists every candidate.
DbResult<FileGroup> narrow_source_file_groups(const MatchGroups& groups, std::string_view name) {
  if (groups.empty()) return FileGroup{};
  if (groups.size() == 1) return FileGroup{groups.begin()->first, groups.begin()->second};
  const std::string_view trimmed = util::trim(name);
  const std::string wanted = util::to_lower(file_name_of(trimmed));
  const MatchGroups::value_type* kept = nullptr;
  std::size_t kept_count = 0;
  for (const auto& group : groups) {
    if (util::equals_ascii_ci(file_name_of(group.first), wanted)) {
      kept = &group;
      ++kept_count;
    }
  }
  // kept points at the last match found, so it decides only when it was the sole one.
  if (kept_count == 1) return FileGroup{kept->first, kept->second};
  std::string paths;
  for (const auto& group : groups) {
    if (!paths.empty()) paths += ", ";
    paths += group.first;
  }
  return std::unexpected(DbError::query("Multiple files match '" + std::string(trimmed) + "': " + paths));
}

// An unknown name gives an empty list, while an ambiguous one gives an error, so callers can tell
// the two apart.
DbResult<std::vector<std::string>> source_files_for_name(Connection& conn, std::string_view name) {
  const auto groups = VTRY(find_source_files_like(conn, name));
  if (groups.empty()) return std::vector<std::string>{};
  auto group = VTRY(narrow_source_file_groups(groups, name));
  return std::move(group.variants);
}

// The smallest path in byte order, so the choice does not depend on the order of the variants. An
// empty list must not be passed, as the result is dereferenced.
std::string first_group_path(const std::vector<std::string>& variants) {
  // Non-empty by construction: a narrowed group always holds a variant.
  return *std::min_element(variants.begin(), variants.end());
}

DbResult<std::string> resolve_indexed_file(const std::string& db_path, std::string_view folder,
                                           std::string_view file_name) {
  const std::string_view name = util::trim(file_name);
  if (name.empty()) return std::unexpected(DbError::query("filename is required"));
  // Joining with an absolute file name drops the folder, so the result may lie anywhere; the
  // checks at the end decide whether it is accepted.
  const fs::path joined = fs::path(std::string(folder)) / fs::path(std::string(name));
  std::string candidate;
  std::error_code ec;
  // A file on disk wins over the index. The error code keeps an unreadable path from throwing and
  // sends it to the index lookup.
  if (fs::is_regular_file(joined, ec)) {
    candidate = util::normalize_path(joined.string());
  } else {
    auto conn = VTRY(open_store(db_path));
    const auto groups = VTRY(find_source_files_like(conn, name));
    if (groups.empty()) {
      return std::unexpected(DbError::query("No indexed file matching '" + std::string(name) + "' under vault " +
                                            std::string(folder)));
    }
    const auto group = VTRY(narrow_source_file_groups(groups, name));
    // The spelling equal to the normalised path is preferred, and otherwise the smallest stored
    // one is used.
    auto exact = std::find(group.variants.begin(), group.variants.end(), group.path);
    candidate = exact != group.variants.end() ? *exact : first_group_path(group.variants);
  }

  std::vector<std::string> allowed{std::string(folder)};
  for (auto& id : watch_root_ids(VTRY(list_watch_roots(db_path)))) allowed.push_back(std::move(id));
  const DbError refused = DbError::query("file is outside the vault folders; refused");
  const fs::path candidate_path(candidate);
  for (const auto& part : candidate_path) {
    // Refused by its components before links are resolved, even when the path would end up inside
    // an allowed folder.
    if (part == "..") return std::unexpected(refused);
  }
  const auto tested = util::canonical_form(candidate_path);
  if (!tested) return std::unexpected(refused);
  for (const auto& dir : allowed) {
    std::error_code canon_ec;
    const auto canon = fs::canonical(dir, canon_ec);
    // A folder that cannot be resolved, such as one that no longer exists, is passed over and the
    // others are still tried.
    if (canon_ec) continue;
    // Both sides are compared in canonical form, but the caller gets the candidate as it was
    // spelled.
    if (components_within(canon, *tested)) return candidate;
  }
  return std::unexpected(refused);
}

}  // namespace db
