#include "db/files/files_schema.hpp"

#include <optional>
#include <string>
#include <vector>

#include "util/console.hpp"
#include "util/expected.hpp"
#include "util/paths.hpp"

namespace db {

namespace {

constexpr std::string_view kEmbeddings =
    "CREATE TABLE IF NOT EXISTS embeddings (\n"
    "    chunk_id TEXT PRIMARY KEY,\n"
    "    entity_id TEXT REFERENCES entities(entity_id),\n"
    "    content TEXT NOT NULL,\n"
    "    embedding BLOB,\n"
    "    source_file TEXT,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")";

constexpr std::string_view kFileCache =
    "CREATE TABLE IF NOT EXISTS file_cache (\n"
    "    file_path TEXT PRIMARY KEY,\n"
    "    last_modified TEXT,\n"
    "    file_size INTEGER,\n"
    "    index_status TEXT NOT NULL DEFAULT 'indexed',\n"
    "    skip_reason TEXT\n"
    ")";

constexpr std::string_view kWatchRoots =
    "CREATE TABLE IF NOT EXISTS watch_roots (\n"
    "    root_id TEXT PRIMARY KEY,\n"
    "    label TEXT,\n"
    "    added_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),\n"
    "    missing INTEGER NOT NULL DEFAULT 0 CHECK (missing IN (0, 1))\n"
    ")";

constexpr std::string_view kStructuredTables =
    "CREATE TABLE IF NOT EXISTS structured_tables (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    source_file TEXT NOT NULL,\n"
    "    sheet_name TEXT NOT NULL,\n"
    "    headers JSON NOT NULL,\n"
    "    rows JSON NOT NULL,\n"
    "    row_count INTEGER NOT NULL,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    UNIQUE(source_file, sheet_name)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_structured_tables_source_file ON structured_tables(source_file);";

// A file's latest chunk is what its whole inventory entry needs; every
// write of a chunk keeps its file's row here in step (the chunk store's
// INSERT OR REPLACE takes the row it replaces out before it, as the delete
// triggers do not fire for it). A file's chunks leave together, so its time
// is that of the newest chunk it had.
constexpr std::string_view kIndexedFilesTable =
    "CREATE TABLE IF NOT EXISTS indexed_files (\n"
    "    source_file TEXT PRIMARY KEY,\n"
    "    chunks_count INTEGER NOT NULL,\n"
    "    added_at DATETIME\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_indexed_files_added ON indexed_files(added_at DESC, source_file, chunks_count);";

constexpr std::string_view kLeave =
    "    UPDATE indexed_files SET chunks_count = chunks_count - 1 WHERE source_file = old.source_file;\n"
    "    DELETE FROM indexed_files WHERE source_file = old.source_file AND chunks_count <= 0;\n";
constexpr std::string_view kArrive =
    "    INSERT INTO indexed_files (source_file, chunks_count, added_at) SELECT new.source_file, 1, new.created_at "
    "WHERE new.source_file IS NOT NULL\n"
    "    ON CONFLICT(source_file) DO UPDATE SET chunks_count = chunks_count + 1, added_at = CASE WHEN "
    "excluded.added_at IS NULL OR (added_at IS NOT NULL AND added_at >= excluded.added_at) THEN added_at ELSE "
    "excluded.added_at END;\n";

std::string canonical_file_entity_id(const std::string& id) { return "file:" + util::normalize_path(id.substr(5)); }

// The first column of every row of a query, as text; failures are Schema.
DbResult<std::vector<std::string>> text_column(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(DbError::schema(stmt.error().message));
  std::vector<std::string> values;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(DbError::schema(row.error().message));
    if (!*row) break;
    values.push_back(stmt->column_text(0));
  }
  return values;
}

// Distinct non-NULL values of one column.
DbResult<std::vector<std::string>> distinct_values(Connection& conn, std::string_view column, std::string_view table) {
  return text_column(conn, "SELECT DISTINCT " + std::string(column) + " FROM " + std::string(table) + " WHERE " +
                               std::string(column) + " IS NOT NULL");
}

DbResult<std::vector<std::string>> file_entity_ids(Connection& conn) {
  return text_column(conn,
                     "SELECT entity_id FROM entities WHERE entity_type = 'Data_Source' AND entity_id LIKE 'file:%'");
}

// Every file's row from its chunks, made anew.
DbResult<void> rebuild_indexed_files(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "indexed files", "DELETE FROM indexed_files"));
  return exec_schema(conn, "indexed files",
                     "INSERT INTO indexed_files (source_file, chunks_count, added_at) SELECT source_file, COUNT(*), "
                     "MAX(created_at) FROM embeddings WHERE source_file IS NOT NULL GROUP BY source_file");
}

DbResult<void> migrate_canonical_paths(Connection& conn) {
  auto schema_error = [](const SqliteError& e) { return DbError::schema(e.message); };

  // Guard: does any stored path differ from its canonical form?
  bool needed = false;
  {
    auto chunks = VTRY(distinct_values(conn, "source_file", "embeddings"));
    for (const auto& p : chunks) needed = needed || util::normalize_path(p) != p;
  }
  if (!needed) {
    auto cached = VTRY(distinct_values(conn, "file_path", "file_cache"));
    for (const auto& p : cached) needed = needed || util::normalize_path(p) != p;
  }
  if (!needed) {
    auto ids = VTRY(file_entity_ids(conn));
    for (const auto& id : ids) needed = needed || canonical_file_entity_id(id) != id;
  }
  if (!needed) return {};

  util::console::out("Migrating path spellings to the canonical file identity...");
  VTRY_VOID(exec_schema(conn, "", "PRAGMA foreign_keys = OFF"));

  auto chunks = VTRY(distinct_values(conn, "source_file", "embeddings"));
  for (const auto& old_path : chunks) {
    const std::string canonical = util::normalize_path(old_path);
    if (canonical == old_path) continue;
    VTRY(run_schema(conn, "", "UPDATE embeddings SET source_file = ?1 WHERE source_file = ?2", canonical, old_path));
  }

  struct CacheRow {
    std::string path;
    std::optional<std::string> last_modified;
    std::optional<std::int64_t> size;
    std::optional<std::string> status;
    std::optional<std::string> skip_reason;
  };
  std::vector<CacheRow> rows;
  {
    auto stmt = conn.prepare("SELECT file_path, last_modified, file_size, index_status, skip_reason FROM file_cache");
    if (!stmt) return std::unexpected(schema_error(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(schema_error(row.error()));
      if (!*row) break;
      CacheRow r{stmt->column_text(0), stmt->column_optional_text(1), std::nullopt, stmt->column_optional_text(3),
                 stmt->column_optional_text(4)};
      if (!stmt->is_null(2)) r.size = stmt->column_int(2);
      if (util::normalize_path(r.path) != r.path) rows.push_back(std::move(r));
    }
  }
  for (const auto& r : rows) {
    VTRY(run_schema(conn, "", "DELETE FROM file_cache WHERE file_path = ?", r.path));
    auto stmt = conn.prepare(
        "INSERT OR REPLACE INTO file_cache (file_path, last_modified, file_size, index_status, skip_reason) VALUES "
        "(?1, ?2, ?3, ?4, ?5)");
    if (!stmt) return std::unexpected(schema_error(stmt.error()));
    auto bound = stmt->bind_all(util::normalize_path(r.path), r.last_modified, r.size, r.status, r.skip_reason);
    if (!bound) return std::unexpected(schema_error(bound.error()));
    if (auto rc = stmt->run(); !rc) return std::unexpected(schema_error(rc.error()));
  }

  auto ids = VTRY(file_entity_ids(conn));
  for (const auto& old_id : ids) {
    const std::string canonical = canonical_file_entity_id(old_id);
    if (canonical == old_id) continue;
    bool target_exists = false;
    {
      auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM entities WHERE entity_id = ?)");
      if (!stmt) return std::unexpected(schema_error(stmt.error()));
      (void)stmt->bind(1, canonical);
      auto row = stmt->step();
      if (!row) return std::unexpected(schema_error(row.error()));
      target_exists = *row && stmt->column_int(0) != 0;
    }
    if (!target_exists) {
      VTRY(run_schema(conn, "", "UPDATE entities SET entity_id = ?1 WHERE entity_id = ?2", canonical, old_id));
    }
    VTRY(run_schema(conn, "", "UPDATE knowledge_graph SET subject_id = ?1 WHERE subject_id = ?2", canonical, old_id));
    VTRY(run_schema(conn, "", "UPDATE knowledge_graph SET object_id = ?1 WHERE object_id = ?2", canonical, old_id));
    if (target_exists) VTRY(run_schema(conn, "", "DELETE FROM entities WHERE entity_id = ?", old_id));
  }

  VTRY_VOID(exec_schema(conn, "", "PRAGMA foreign_keys = ON"));
  // Only chunks of a known file are de-duplicated; chunks without a file are
  // not duplicates of anything and stay.
  VTRY_VOID(exec_schema(conn, "",
                        "DELETE FROM embeddings WHERE source_file IS NOT NULL AND rowid NOT IN (SELECT MIN(rowid) FROM "
                        "embeddings WHERE source_file IS NOT NULL GROUP BY source_file, content)"));
  VTRY_VOID(exec_schema(conn, "",
                        "DELETE FROM knowledge_graph WHERE rowid NOT IN (SELECT MIN(rowid) FROM knowledge_graph GROUP "
                        "BY subject_id, predicate, object_id)"));
  // The de-duplication took single chunks out of files.
  VTRY_VOID(rebuild_indexed_files(conn));
  util::console::out("Path identity migration complete");
  return {};
}

// The table, its triggers and (when the table is new, or a trigger was
// missing, as after a wipe by an older version) its rows, in one write: a
// chunk stored meanwhile is counted once.
DbResult<void> create_indexed_files(Connection& conn) {
  auto tx = Transaction::begin(conn, Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(DbError::schema("indexed files: " + tx.error().message));
  auto present = VTRY(text_column(conn,
                                  "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = "
                                  "'indexed_files') OR (type = 'trigger' AND tbl_name = 'embeddings' AND name IN "
                                  "('indexed_files_bi', 'indexed_files_ai', 'indexed_files_ad', 'indexed_files_au'))"));
  VTRY_VOID(exec_schema(conn, "indexed files", kIndexedFilesTable));
  VTRY_VOID(exec_schema(conn, "indexed files triggers", ddl::indexed_files_triggers()));
  if (present.empty() || present.front() != "5") VTRY_VOID(rebuild_indexed_files(conn));
  if (auto done = tx->commit(); !done)
    return std::unexpected(DbError::schema("indexed files: " + done.error().message));
  return {};
}

DbResult<void> create(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "embeddings table", kEmbeddings));
  VTRY_VOID(exec_schema(conn, "embeddings source_file index",
                        "CREATE INDEX IF NOT EXISTS idx_embeddings_source_file ON embeddings(source_file)"));
  // A file's rows are looked up by their stored path or by that path with
  // backslashes read as "/"; without an index on the second form each lookup
  // (several per ingested file) reads the whole table, under the write lock
  // when it deletes.
  VTRY_VOID(
      exec_schema(conn, "embeddings source_file index",
                  "CREATE INDEX IF NOT EXISTS idx_embeddings_source_file_slashed ON embeddings(REPLACE(source_file, "
                  "'\\', '/'))"));
  // Removing a file removes its graph entity, and the engine then looks for
  // chunk rows that still name that entity (the column's foreign key):
  // without an index that read every chunk row once per removed file, and a
  // folder of 2,000 files took minutes under the write lock.
  VTRY_VOID(exec_schema(conn, "embeddings entity index",
                        "CREATE INDEX IF NOT EXISTS idx_embeddings_entity_id ON embeddings(entity_id)"));
  VTRY_VOID(exec_schema(conn, "file_cache table", kFileCache));
  VTRY_VOID(exec_schema(conn, "file_cache path index",
                        "CREATE INDEX IF NOT EXISTS idx_file_cache_path_slashed ON file_cache(REPLACE(file_path, '\\', "
                        "'/'))"));
  VTRY_VOID(exec_schema(conn, "watch_roots table", kWatchRoots));
  VTRY_VOID(create_indexed_files(conn));
  return exec_schema(conn, "structured tables", kStructuredTables);
}

DbResult<void> upgrade(Connection& conn) {
  run_ignoring_failures(conn, {"ALTER TABLE file_cache ADD COLUMN index_status TEXT NOT NULL DEFAULT 'indexed'",
                               "ALTER TABLE file_cache ADD COLUMN skip_reason TEXT"});
  return migrate_canonical_paths(conn);
}

}  // namespace

const SchemaPart kFilesSchema{"files", create, upgrade};

namespace ddl {

std::string indexed_files_triggers() {
  return "CREATE TRIGGER IF NOT EXISTS indexed_files_bi BEFORE INSERT ON embeddings BEGIN\n"
         "    UPDATE indexed_files SET chunks_count = chunks_count - 1 WHERE source_file = (SELECT source_file FROM "
         "embeddings WHERE chunk_id = new.chunk_id);\n"
         "    DELETE FROM indexed_files WHERE chunks_count <= 0 AND source_file = (SELECT source_file FROM embeddings "
         "WHERE chunk_id = new.chunk_id);\n"
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS indexed_files_ai AFTER INSERT ON embeddings BEGIN\n" +
         std::string(kArrive) +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS indexed_files_ad AFTER DELETE ON embeddings BEGIN\n" +
         std::string(kLeave) +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS indexed_files_au AFTER UPDATE OF source_file, created_at ON embeddings BEGIN\n" +
         std::string(kLeave) + std::string(kArrive) + "END;";
}

}  // namespace ddl

}  // namespace db
