#include "db/files/removal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "db/core/store_support.hpp"
#include "db/files/file_inventory.hpp"
#include "db/files/watch_roots.hpp"
#include "db/postings/postings.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "util/paths.hpp"
#include "util/system_error.hpp"

namespace db {

namespace {

namespace fs = std::filesystem;

DbResult<void> run_with(Connection& conn, const char* sql, const std::string& a,
                        const std::string* b = nullptr) {
  auto stmt = VTRY(conn.prepare(sql));
  VTRY_VOID(stmt.bind(1, a));
  if (b) VTRY_VOID(stmt.bind(2, *b));
  return stmt.run();
}

// The stored texts under which the file is kept: exact, or equal once their
// backslashes read as "/".
DbResult<std::vector<std::string>> stored_forms(Connection& conn, const std::string& key) {
  static constexpr const char* kQueries[] = {
      "SELECT DISTINCT source_file FROM embeddings WHERE source_file IS NOT NULL AND (source_file = ?1 OR "
      "REPLACE(source_file, '\\', '/') = ?1)",
      "SELECT DISTINCT file_path FROM file_cache WHERE file_path IS NOT NULL AND (file_path = ?1 OR "
      "REPLACE(file_path, '\\', '/') = ?1)"};
  std::vector<std::string> forms;
  for (const char* sql : kQueries) {
    auto stmt = VTRY(conn.prepare(sql));
    VTRY_VOID(stmt.bind(1, key));
    while (VTRY(stmt.step())) {
      if (auto text = stmt.column_optional_text(0)) forms.push_back(std::move(*text));
    }
  }
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  if (forms.empty()) forms.push_back(key);
  return forms;
}

DbResult<void> delete_mirror_entities(Connection& conn, const std::string& key) {
  if (!key.ends_with(".md") ||
      (key.find("/tasks/") == std::string::npos && key.find("/outcomes/") == std::string::npos)) {
    return {};
  }
  auto roots = VTRY(conn.prepare("SELECT root_id FROM watch_roots"));
  std::vector<std::string> prefixes;
  while (true) {
    auto row = VTRY(roots.step());
    if (!row) break;
    auto id = roots.column_optional_text(0);
    if (!id) continue;
    std::string prefix = util::normalize_path(*id);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefixes.push_back(prefix + "/");
  }
  for (const auto& prefix : prefixes) {
    if (!key.starts_with(prefix)) continue;
    const std::string rest = key.substr(prefix.size());
    std::string type;
    if (rest.starts_with("tasks/")) {
      type = "Task";
    } else if (rest.starts_with("outcomes/")) {
      type = "Outcome";
    } else {
      continue;
    }
    const std::string entity_id = rest.substr(0, rest.size() - 3);
    VTRY_VOID(run_with(conn,
                       "DELETE FROM knowledge_graph WHERE (subject_id = ?1 OR object_id = ?1) AND EXISTS "
                       "(SELECT 1 FROM entities WHERE entity_id = ?1 AND entity_type = ?2)",
                       entity_id, &type));
    VTRY_VOID(run_with(conn, "DELETE FROM entities WHERE entity_id = ?1 AND entity_type = ?2", entity_id, &type));
  }
  return {};
}

bool inside_watched_folder(const std::vector<WatchRoot>& roots, const fs::path& file) {
  std::error_code ec;
  const fs::path target = fs::canonical(file, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    std::error_code root_ec;
    const fs::path dir = fs::canonical(root.root_id, root_ec);
    if (root_ec) continue;
    if (util::path_is_within(dir.string(), target.string())) return true;
  }
  return false;
}

// Statement by statement on the caller's connection; each deletes by exact
// value, so repeating a call that failed half-way completes it. True when
// the file had chunks.
DbResult<bool> delete_file_records(Connection& conn, std::string_view file_path) {
  const std::string key = util::normalize_path(file_path);
  bool had_chunks = false;
  for (const auto& form : VTRY(stored_forms(conn, key))) {
    const std::string entity_id = "file:" + util::normalize_path(form);
    VTRY_VOID(run_with(conn, "DELETE FROM embeddings WHERE source_file = ?", form));
    had_chunks = had_chunks || conn.changes() > 0;
    VTRY_VOID(run_with(conn, "DELETE FROM file_cache WHERE file_path = ?", form));
    VTRY_VOID(run_with(conn, "DELETE FROM structured_tables WHERE source_file = ?", form));
    VTRY_VOID(run_with(conn, "DELETE FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1", entity_id));
    VTRY_VOID(run_with(conn, "DELETE FROM entities WHERE entity_id = ? AND entity_type = 'Data_Source'", entity_id));
  }
  VTRY_VOID(delete_mirror_entities(conn, key));
  return had_chunks;
}

// A removal of many files (a folder that went) commits once it has held the
// write lock this long, so another writer never waits for it past its busy
// wait, and starts again: 2,000 files of 10,000 chunks go in a few commits
// instead of one per statement.
constexpr std::chrono::milliseconds kRemovalCommitEvery{250};

}  // namespace

DbResult<void> remove_file_from_index(const std::string& db_path, std::string_view file_path) {
  // The file's records go in one commit: a search never finds half of them.
  auto conn = VTRY(open_store(db_path));
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  VTRY(delete_file_records(conn, file_path));
  return tx.commit();
}

DbResult<std::uint64_t> remove_files_from_index(const std::string& db_path, const std::vector<std::string>& paths,
                                                std::vector<std::string>* indexed,
                                                const std::function<bool(const std::string& path)>& keep) {
  BatchCommittedOnExit batch(db_path);
  auto since = std::chrono::steady_clock::now();
  for (const auto& path : paths) {
    {
      auto conn = VTRY(open_store(db_path));
      // A savepoint per file: one that fails half-way keeps all its records.
      auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
      if (keep && keep(path)) continue;
      const bool had_chunks = VTRY(delete_file_records(conn, path));
      VTRY_VOID(tx.commit());
      if (had_chunks && indexed) indexed->push_back(path);
    }
    if (const auto now = std::chrono::steady_clock::now(); now - since >= kRemovalCommitEvery) {
      VTRY_VOID(batch.commit());
      since = now;
    }
  }
  VTRY_VOID(batch.commit());
  return static_cast<std::uint64_t>(paths.size());
}

DbResult<std::vector<std::string>> indexed_files_below(const std::string& db_path, std::string_view folder) {
  std::string prefix = util::normalize_path(folder);
  if (prefix != "/") prefix += '/';
  // Every key below the folder sorts between "<folder>/" and "<folder>0"
  // ('0' follows '/'); the slashed forms are indexed.
  std::string after = prefix;
  after.back() = '0';
  static constexpr const char* kQueries[] = {
      "SELECT DISTINCT REPLACE(source_file, '\\', '/') FROM embeddings WHERE REPLACE(source_file, '\\', '/') >= ?1 "
      "AND REPLACE(source_file, '\\', '/') < ?2",
      "SELECT DISTINCT REPLACE(file_path, '\\', '/') FROM file_cache WHERE REPLACE(file_path, '\\', '/') >= ?1 "
      "AND REPLACE(file_path, '\\', '/') < ?2",
      "SELECT DISTINCT REPLACE(source_file, '\\', '/') FROM structured_tables WHERE source_file >= ?1 AND "
      "source_file < ?2"};
  auto conn = VTRY(open_store(db_path));
  std::vector<std::string> files;
  for (const char* sql : kQueries) {
    auto stmt = VTRY(conn.prepare(sql));
    VTRY_VOID(stmt.bind(1, prefix));
    VTRY_VOID(stmt.bind(2, after));
    while (VTRY(stmt.step())) {
      if (auto text = stmt.column_optional_text(0)) files.push_back(std::move(*text));
    }
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

DbResult<void> delete_chunks_for_file(const std::string& db_path, std::string_view file_path) {
  auto conn = VTRY(open_store(db_path));
  return run_with(conn,
                  "DELETE FROM embeddings WHERE source_file IS NOT NULL AND (source_file = ?1 OR "
                  "REPLACE(source_file, '\\', '/') = ?1)",
                  util::normalize_path(file_path));
}

DbResult<void> delete_document(const std::string& db_path, std::string_view file_path, RemoveFromDisk remove) {
  const fs::path on_disk{std::string(file_path)};
  std::error_code ec;
  const bool is_file = remove == RemoveFromDisk::Yes && fs::is_regular_file(on_disk, ec);
  // Callers pass paths they resolved inside the vault; a path that leads
  // elsewhere (also through a link) is refused before anything is touched.
  if (is_file && !inside_watched_folder(VTRY(list_watch_roots(db_path)), on_disk)) {
    return std::unexpected(DbError::query("file is outside the vault folders; refused"));
  }
  // The records, the provenance, the posting links and the file itself go
  // together: the file leaves the disk inside the transaction, before its
  // commit, so no search after the answer finds the document, and no run of
  // the watcher that read the file before finds it still there and stores it
  // again. A file that cannot be removed leaves everything as it was.
  BatchCommittedOnExit batch(db_path);
  {
    auto conn = VTRY(open_store(db_path));
    auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
    VTRY(delete_file_records(conn, file_path));
    if (auto stmt = conn.prepare("DELETE FROM document_provenance WHERE source_file = ?")) {
      if (stmt->bind(1, util::normalize_path(file_path))) (void)stmt->run();
    }
    postings::forget_file(db_path, file_path);
    if (is_file && fs::is_regular_file(on_disk, ec)) {
      if (!fs::remove(on_disk, ec) || ec) {
        return std::unexpected(
            DbError::query("Failed to delete file from disk: " + (ec ? ec.message() : util::errno_text(ENOENT))));
      }
    }
    VTRY_VOID(tx.commit());
  }
  VTRY_VOID(batch.commit());
  return {};
}

DbResult<std::uint64_t> remove_watch_root(const std::string& db_path, std::string_view folder) {
  const std::string root_id = watch_root_id(folder);
  const auto rows = VTRY(list_watch_roots(db_path));
  if (rows.size() <= 1) {
    return std::unexpected(DbError::query("Can't remove the only watched directory \u2014 add another one first."));
  }
  if (!VTRY(list_paired_devices(db_path)).empty()) {
    const auto sync_root = VTRY(get_device_sync_root(db_path));
    if (sync_root && util::same_path(*sync_root, root_id)) {
      return std::unexpected(DbError::query(
          "'" + root_id +
          "' is the folder device sync uses, and a device is paired. Choose a different sync folder first, then "
          "remove this one."));
    }
  }
  std::vector<std::string> inside;
  for (const auto& entry : VTRY(list_ingested_files(db_path))) {
    if (!entry.contains("path") || !entry["path"].is_string()) continue;
    const std::string path = entry["path"].get<std::string>();
    if (util::path_is_within(root_id, path)) inside.push_back(path);
  }
  const auto removed = VTRY(remove_files_from_index(db_path, inside));
  auto conn = VTRY(open_store(db_path));
  VTRY_VOID(run_with(conn, "DELETE FROM watch_roots WHERE root_id = ?", root_id));
  return removed;
}

}  // namespace db
