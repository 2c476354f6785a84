/*
 * Builds one JSON report on how far the index has caught up with the watched folders. Counts, the
 * set of indexed paths and the records of skipped files are read from the database first, then the
 * enabled folders are walked and each supported file is matched against those in-memory sets by
 * its normalised path. A file ends up indexed, skipped or pending, and the pending ones alone
 * decide the status. Nothing is written, so the result is a snapshot that later indexing can
 * outdate.
 */
#include "db/files/index_status.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "db/core/store_support.hpp"
#include "db/files/watch_roots.hpp"
#include "util/paths.hpp"
#include "vault/file_kinds.hpp"
#include "vault/fingerprint.hpp"
#include "vault/folder_walk.hpp"
#include "vault/ignore_rules.hpp"
#include "util/text.hpp"

namespace db {

namespace {

namespace fs = std::filesystem;

// What the file cache stored when a file was skipped. A NULL column becomes an empty optional, so
// an unknown time or size is never mistaken for a real value.
struct SkippedRecord {
  std::optional<std::string> last_modified;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> reason;
};

// For COUNT queries only: they yield one row even on an empty table, so the step's answer is
// checked for an error but not for a missing row.
DbResult<std::int64_t> count_of(Connection& conn, const char* sql) {
  auto stmt = VTRY(conn.prepare(sql));
  VTRY(stmt.step());
  return stmt.column_int(0);
}

constexpr std::size_t kSampleSize = 20;

}  // namespace

DbResult<util::Json> index_status(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  const auto indexed_files =
      VTRY(count_of(conn, "SELECT COUNT(DISTINCT source_file) FROM embeddings WHERE source_file IS NOT NULL"));
  const auto total_chunks = VTRY(count_of(conn, "SELECT COUNT(*) FROM embeddings"));
  const auto entities = VTRY(count_of(conn, "SELECT COUNT(*) FROM entities"));
  const auto triples = VTRY(count_of(conn, "SELECT COUNT(*) FROM knowledge_graph"));

  // Normalised here so that the walk can look files up by the same key; two stored spellings of
  // one path become one member.
  std::unordered_set<std::string> indexed;
  {
    auto stmt = VTRY(conn.prepare("SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL"));
    while (VTRY(stmt.step())) {
      if (auto text = stmt.column_optional_text(0)) indexed.insert(util::normalize_path(*text));
    }
  }
  std::unordered_map<std::string, SkippedRecord> skipped_records;
  {
    auto stmt = VTRY(conn.prepare(
        "SELECT file_path, last_modified, file_size, skip_reason FROM file_cache WHERE index_status = 'skipped'"));
    while (VTRY(stmt.step())) {
      auto path = stmt.column_optional_text(0);
      if (!path) continue;
      SkippedRecord record{stmt.column_optional_text(1), std::nullopt, stmt.column_optional_text(3)};
      // The NULL test keeps an unknown size apart from a size of 0.
      if (!stmt.is_null(2)) record.file_size = stmt.column_int(2);
      skipped_records.emplace(std::move(*path), std::move(record));
    }
  }
  // The walk below can take long and needs only the sets in memory, so this connection is not held
  // open through it.
  conn.close();

  std::vector<std::string> folders;
  for (const auto& root : VTRY(list_watch_roots(db_path))) {
    if (root.enabled) folders.push_back(root.root_id);
  }

  // A set, so a file reached through two overlapping folders is pending once, and the sample comes
  // out in path order.
  std::set<std::string> pending;
  std::map<std::string, util::Json> skipped;  // by path: the first entry found stays
  std::uint64_t on_disk = 0, concept_files = 0, regular_files = 0;
  bool bundle = false;
  for (const auto& folder : folders) {
    std::error_code ec;
    // A folder that is gone or unreadable is passed over without failing the report; it is still
    // listed under watch_roots.
    if (!fs::is_directory(folder, ec)) continue;
    if (vault::okf_sync::vault_has_okf_bundle(folder)) bundle = true;
    vault::walk_folder(folder, [&](const vault::WalkEntry& entry) {
      if (entry.type != vault::WalkEntryType::regular_file) return vault::WalkStep::next;
      const std::string path = entry.path.string();
      if (vault::should_ignore_path(path) || !vault::is_supported_file(path)) return vault::WalkStep::next;
      // The system's own files are not the user's: never waiting, never skipped.
      if (vault::is_own_mirror_file(folder, entry.path)) return vault::WalkStep::next;
      // Only the first five bytes decide whether a Markdown file opens with front matter.
      if (util::ascii_lower(path).ends_with(".md") && vault::okf_sync::file_starts_with_front_matter(entry.path)) {
        ++concept_files;
      } else {
        ++regular_files;
      }
      ++on_disk;
      const std::string key = util::normalize_path(path);
      // Membership alone settles this: a file edited after it was indexed still counts as indexed
      // here, and its fingerprint is not taken.
      if (indexed.contains(key)) return vault::WalkStep::next;
      const auto fingerprint = vault::file_fingerprint(path);
      auto record = skipped_records.find(key);
      // Both time and size must be recorded and equal. A skipped file that was edited, or whose
      // record lacks either value, goes back to pending.
      const bool unchanged = record != skipped_records.end() && record->second.last_modified &&
                             *record->second.last_modified == fingerprint.last_modified &&
                             record->second.file_size && *record->second.file_size == fingerprint.size;
      if (!unchanged) {
        pending.insert(key);
        return vault::WalkStep::next;
      }
      if (skipped.contains(key)) return vault::WalkStep::next;
      util::Json item = util::Json::object();
      item["path"] = key;
      item["filename"] = std::string(file_name_of(key));
      item["reason"] = record->second.reason.value_or("No extractable content");
      skipped.emplace(key, std::move(item));
      return vault::WalkStep::next;
    });
  }

  util::Json roots = util::Json::array();
  for (const auto& folder : folders) roots.push_back(util::normalize_path(folder));
  util::Json pending_sample = util::Json::array();
  for (const auto& path : pending) {
    // With 25 pending files the sample holds the first 20 by path, pending_count says 25 and
    // truncated is true; with exactly 20, truncated is false.
    if (pending_sample.size() == kSampleSize) break;
    pending_sample.push_back(path);
  }
  util::Json skipped_sample = util::Json::array();
  for (auto& [path, item] : skipped) {
    if (skipped_sample.size() == kSampleSize) break;
    skipped_sample.push_back(item);
  }

  util::Json report = util::Json::object();
  report["watch_roots"] = std::move(roots);
  report["indexed_files"] = indexed_files;
  report["total_chunks"] = total_chunks;
  report["entities"] = entities;
  report["graph_triples"] = triples;
  report["vault_files_on_disk"] = on_disk;
  report["pending_count"] = pending.size();
  report["files_pending_index_sample"] = std::move(pending_sample);
  report["truncated"] = pending.size() > kSampleSize;
  report["skipped_count"] = skipped.size();
  report["files_skipped_index_sample"] = std::move(skipped_sample);
  report["skipped_truncated"] = skipped.size() > kSampleSize;
  // Skipped files do not count against this: a vault with only indexed and skipped files is
  // healthy.
  report["status"] = pending.empty() ? "healthy" : "pending_index";
  // These three keys are absent when there is neither a bundle nor a concept file, so readers must
  // treat them as optional.
  if (concept_files > 0 || bundle) {
    report["okf_bundle_detected"] = bundle;
    report["okf_concept_files"] = concept_files;
    report["regular_files"] = regular_files;
  }
  return report;
}

}  // namespace db
