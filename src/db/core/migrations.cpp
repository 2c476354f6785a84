/*
 * Brings a database with an older table layout up to the current one, in place, on an open
 * connection. Column additions and table drops are tried on every start, while the entity type,
 * profile and path rewrites look for the old form first and return at once when it is absent.
 * Rewrites that change ids turn foreign keys off, move the row and what points at it, and turn
 * them on again. The order matters: file cache columns must exist before paths are made canonical,
 * and the default profile is seeded before the legacy one is renamed.
 */
#include "db/core/migrations.hpp"

#include <set>
#include <tuple>
#include <vector>

#include "db/core/schema.hpp"
#include "db/core/schema_ddl.hpp"
#include "util/console.hpp"
#include "util/expected.hpp"
#include "util/paths.hpp"

namespace db {

namespace {

constexpr std::string_view kProfileId = kProfileEntityId;
constexpr std::string_view kLegacyProfileId = "exec-profile-default";

// Each statement runs on its own, so the usual failure, a column that is already there, does not
// stop the ones after it; SQLite has no IF NOT EXISTS for ADD COLUMN. Other failures are dropped
// as well, so a statement that must succeed belongs in exec_schema.
void run_ignoring_failures(Connection& conn, std::initializer_list<std::string_view> statements) {
  for (auto sql : statements) (void)conn.exec(sql);
}

// Runs one statement with text parameters; a failure becomes Schema with the
// context (or the engine's text alone when the context is empty).
template <typename... Args>
DbResult<int> run_schema(Connection& conn, std::string_view context, std::string_view sql, const Args&... args) {
  auto fail = [&](const SqliteError& e) {
    return context.empty() ? DbError::schema(e.message) : DbError::schema(context, e);
  };
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  if (auto rc = stmt->bind_all(args...); !rc) return std::unexpected(fail(rc.error()));
  if (auto rc = stmt->run(); !rc) return std::unexpected(fail(rc.error()));
  return conn.changes();
}

DbResult<void> exec_schema(Connection& conn, std::string_view context, std::string_view sql) {
  if (auto rc = conn.exec(sql); !rc) {
    return std::unexpected(context.empty() ? DbError::schema(rc.error().message) : DbError::schema(context, rc.error()));
  }
  return {};
}

std::int64_t count_or(Connection& conn, std::string_view sql, std::int64_t fallback) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fallback;
  auto row = stmt->step();
  if (!row || !*row) return fallback;
  return stmt->column_int(0);
}

// Expects an id that starts with the five characters 'file:'; a shorter one would make substr
// throw. LIKE ignores ASCII case, so an id such as 'FILE:/a' reaches this too and comes out with
// the prefix in lower case.
std::string canonical_file_entity_id(const std::string& id) { return "file:" + util::normalize_path(id.substr(5)); }

// Distinct non-NULL values of one column.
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

// The names are pasted into the SQL, since a parameter can stand for a value but not for a column
// or table; pass literals only.
DbResult<std::vector<std::string>> distinct_values(Connection& conn, std::string_view column, std::string_view table) {
  return text_column(conn, "SELECT DISTINCT " + std::string(column) + " FROM " + std::string(table) + " WHERE " +
                               std::string(column) + " IS NOT NULL");
}

// The ids come back as a finished list, so the caller can rename and delete entities without a
// read still open on the table.
DbResult<std::vector<std::string>> file_entity_ids(Connection& conn) {
  return text_column(conn, "SELECT entity_id FROM entities WHERE entity_type = 'Data_Source' AND entity_id LIKE 'file:%'");
}

}  // namespace

// Rows already in the cache count as 'indexed' after this, because SQLite fills a new column with
// its default. A NOT NULL column can be added only with a non-null default.
void migrate_file_cache_status(Connection& conn) {
  run_ignoring_failures(conn, {"ALTER TABLE file_cache ADD COLUMN index_status TEXT NOT NULL DEFAULT 'indexed'",
                               "ALTER TABLE file_cache ADD COLUMN skip_reason TEXT"});
}

void migrate_access_scope_last_seen(Connection& conn) {
  run_ignoring_failures(conn, {"ALTER TABLE access_scopes ADD COLUMN last_seen_ip TEXT",
                               "ALTER TABLE access_scopes ADD COLUMN last_seen_at DATETIME"});
}

// The create text of tasks has none of these columns, so a new database gets them here as well.
// The two indexes come last because they name columns added above them. With foreign keys on,
// SQLite accepts a new REFERENCES column only if its default is NULL, so recurrence_parent_id must
// not be given another.
void migrate_task_calendar_columns(Connection& conn) {
  run_ignoring_failures(conn, {
                                  "ALTER TABLE tasks ADD COLUMN start_at DATETIME",
                                  "ALTER TABLE tasks ADD COLUMN end_at DATETIME",
                                  "ALTER TABLE tasks ADD COLUMN all_day INTEGER NOT NULL DEFAULT 0",
                                  "ALTER TABLE tasks ADD COLUMN location TEXT",
                                  "ALTER TABLE tasks ADD COLUMN recurrence_rule TEXT",
                                  "ALTER TABLE tasks ADD COLUMN recurrence_parent_id TEXT REFERENCES tasks(id) ON "
                                  "DELETE SET NULL",
                                  "ALTER TABLE tasks ADD COLUMN reminder_offset_minutes INTEGER",
                                  "ALTER TABLE tasks ADD COLUMN origin TEXT NOT NULL DEFAULT 'local'",
                                  "CREATE INDEX IF NOT EXISTS idx_tasks_start_at ON tasks(start_at)",
                                  "CREATE INDEX IF NOT EXISTS idx_tasks_recurrence_parent ON "
                                  "tasks(recurrence_parent_id)",
                              });
}

void migrate_task_claim_columns(Connection& conn) {
  run_ignoring_failures(conn, {"ALTER TABLE tasks ADD COLUMN version INTEGER NOT NULL DEFAULT 0",
                               "ALTER TABLE tasks ADD COLUMN claimed_by TEXT",
                               "ALTER TABLE tasks ADD COLUMN claimed_at DATETIME"});
}

// Scopes stored before this column existed all read as auto-granted, because the default of 1
// fills them in.
void migrate_access_scope_auto_granted(Connection& conn) {
  run_ignoring_failures(conn, {"ALTER TABLE access_scopes ADD COLUMN auto_granted INTEGER NOT NULL DEFAULT 1"});
}

void migrate_paired_device_addresses(Connection& conn) {
  run_ignoring_failures(conn, {"ALTER TABLE paired_devices ADD COLUMN relay_url TEXT",
                               "ALTER TABLE paired_devices ADD COLUMN direct_addresses TEXT"});
}

void migrate_paired_device_last_synced(Connection& conn) {
  run_ignoring_failures(conn, {"ALTER TABLE paired_devices ADD COLUMN last_synced_at DATETIME"});
}

void migrate_sync_manifest_file_identity(Connection& conn) {
  run_ignoring_failures(conn, {"ALTER TABLE sync_manifest ADD COLUMN mtime_ns INTEGER",
                               "ALTER TABLE sync_manifest ADD COLUMN inode INTEGER"});
}

void drop_legacy_account_tables(Connection& conn) {
  run_ignoring_failures(conn, {"DROP TABLE IF EXISTS pending_remote_deletes", "DROP TABLE IF EXISTS task_provider_links",
                               "DROP TABLE IF EXISTS linked_account_collections",
                               "DROP TABLE IF EXISTS linked_accounts"});
}

void drop_access_requests_table(Connection& conn) {
  run_ignoring_failures(conn, {"DROP TABLE IF EXISTS access_requests"});
}

DbResult<void> ensure_entities_fts(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "FTS5 setup", ddl::kEntitiesFts));
  const std::int64_t entities = count_or(conn, "SELECT COUNT(*) FROM entities", 0);
  // entities_fts_docsize has one row for each indexed entity, while a count on entities_fts itself
  // would be answered from the entities table and so would not show a gap. If it cannot be read,
  // -1 skips the rebuild. With 10 entities, 7 entries start a rebuild and 10 do not.
  const std::int64_t indexed = count_or(conn, "SELECT COUNT(*) FROM entities_fts_docsize", -1);
  if (indexed >= 0 && indexed < entities) {
    VTRY_VOID(exec_schema(conn, "FTS5 setup", "INSERT INTO entities_fts(entities_fts) VALUES('rebuild')"));
  }
  return {};
}

DbResult<void> migrate_entity_type_check(Connection& conn) {
  std::string sql;
  // The stored CREATE text shows whether the old constraint is there. If it cannot be read, sql
  // stays empty and nothing is done. The rebuilt table has no CHECK, so later starts stop here.
  if (auto stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='entities'")) {
    if (auto row = stmt->step(); row && *row) sql = stmt->column_text(0);
  }
  if (sql.find("CHECK") == std::string::npos) return {};
  util::console::out("Migrating entities table to remove entity_type CHECK constraint...");
  const std::string batch = std::string(
                                "PRAGMA foreign_keys = OFF;\n"
                                "CREATE TABLE entities_new (\n"
                                "    entity_id TEXT PRIMARY KEY,\n"
                                "    rowid INTEGER UNIQUE,\n"
                                "    entity_type TEXT NOT NULL,\n"
                                "    display_name TEXT NOT NULL,\n"
                                "    metadata JSON\n"
                                ");\n"
                                "INSERT INTO entities_new SELECT * FROM entities;\n"
                                "DROP TABLE entities;\n"
                                "ALTER TABLE entities_new RENAME TO entities;\n"
                                "PRAGMA foreign_keys = ON;\n");
  VTRY_VOID(exec_schema(conn, "entity_type constraint migration", batch));
  // Dropping the old table took the name index's triggers with it; put them
  // back and rebuild the index before anything writes an entity again.
  VTRY_VOID(exec_schema(conn, "entity_type constraint migration", ddl::kEntitiesFts));
  VTRY_VOID(exec_schema(conn, "entity_type constraint migration",
                        "INSERT INTO entities_fts(entities_fts) VALUES('rebuild')"));
  util::console::out("Migration complete: entity_type now accepts any string value");
  return {};
}

DbResult<void> migrate_profile_entity_id(Connection& conn) {
  auto exists = [&](std::string_view id) {
    auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM entities WHERE entity_id = ?)");
    if (!stmt || !stmt->bind(1, id)) return false;
    auto row = stmt->step();
    return row && *row && stmt->column_int(0) != 0;
  };
  if (!exists(kLegacyProfileId)) return {};
  util::console::out("Migrating legacy profile entity '" + std::string(kLegacyProfileId) + "' to '" +
                     std::string(kProfileId) + "'...");
  const std::string pattern = "%" + std::string(kLegacyProfileId) + "%";
  // Chunks, timeline events and relations that name the legacy id.
  auto repoint_references = [&]() -> DbResult<void> {
    VTRY(run_schema(conn, "profile rename (embeddings)", "UPDATE embeddings SET entity_id = ? WHERE entity_id = ?",
                    kProfileId, kLegacyProfileId));
    VTRY(run_schema(conn, "profile rename (timeline_events)",
                    "UPDATE timeline_events SET entity_id = ? WHERE entity_id = ?", kProfileId, kLegacyProfileId));
    VTRY(run_schema(conn, "profile rename (graph subject)",
                    "UPDATE knowledge_graph SET subject_id = ? WHERE subject_id = ?", kProfileId, kLegacyProfileId));
    VTRY(run_schema(conn, "profile rename (graph object)",
                    "UPDATE knowledge_graph SET object_id = ? WHERE object_id = ?", kProfileId, kLegacyProfileId));
    return {};
  };

  // init_schema has already tried to seed the new profile at rowid 1. If the legacy row held rowid
  // 1, that insert was ignored and the new id is free, so the legacy row is renamed in place. If
  // it held, say, rowid 7, the new row exists by now and the else branch merges the two.
  if (!exists(kProfileId)) {
    // Between the rename of the entity and the update of its references, rows point at an id that
    // no longer exists; with the check on, the rename would fail.
    VTRY(run_schema(conn, "profile rename (fk off)", "PRAGMA foreign_keys = OFF"));
    VTRY(run_schema(conn, "profile rename (entities)",
                    "UPDATE entities SET entity_id = ?, entity_type = ? WHERE entity_id = ?", kProfileId,
                    "User_Profile", kLegacyProfileId));
    VTRY_VOID(repoint_references());
    VTRY(run_schema(conn, "profile rename (triple_id)",
                    "UPDATE knowledge_graph SET triple_id = REPLACE(triple_id, ?, ?) WHERE triple_id LIKE ?",
                    kLegacyProfileId, kProfileId, pattern));
    VTRY(run_schema(conn, "profile rename (fk on)", "PRAGMA foreign_keys = ON"));
  } else {
    // The seed already made the new profile row (the legacy row did not hold
    // rowid 1). Renaming would hit the primary key on every start, so the
    // legacy row's references move to the seeded row and the legacy row goes.
    VTRY(run_schema(conn, "profile rename (fk off)", "PRAGMA foreign_keys = OFF"));
    auto tx = Transaction::begin(conn, Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(DbError::schema("profile rename (entities)", tx.error()));
    // The legacy name and metadata are taken over only while the seeded row still has the values
    // seed_profile gave it, so details entered since are kept. A change to those seed values has
    // to be made here too.
    VTRY(run_schema(conn, "profile rename (entities)",
                    "UPDATE entities SET display_name = (SELECT display_name FROM entities WHERE entity_id = ?2), "
                    "metadata = (SELECT metadata FROM entities WHERE entity_id = ?2) "
                    "WHERE entity_id = ?1 AND display_name = 'My Profile' AND metadata = '{}'",
                    kProfileId, kLegacyProfileId));
    VTRY_VOID(repoint_references());
    // A relation that exists under both ids is kept once.
    VTRY(run_schema(conn, "profile rename (triple_id)",
                    "DELETE FROM knowledge_graph WHERE triple_id LIKE ?3 AND REPLACE(triple_id, ?1, ?2) IN "
                    "(SELECT triple_id FROM knowledge_graph)",
                    kLegacyProfileId, kProfileId, pattern));
    VTRY(run_schema(conn, "profile rename (triple_id)",
                    "UPDATE knowledge_graph SET triple_id = REPLACE(triple_id, ?, ?) WHERE triple_id LIKE ?",
                    kLegacyProfileId, kProfileId, pattern));
    VTRY(run_schema(conn, "profile rename (entities)", "DELETE FROM entities WHERE entity_id = ?", kLegacyProfileId));
    if (auto rc = tx->commit(); !rc) return std::unexpected(DbError::schema("profile rename (entities)", rc.error()));
    VTRY(run_schema(conn, "profile rename (fk on)", "PRAGMA foreign_keys = ON"));
  }
  util::console::out("Profile entity migration complete");
  return {};
}

// Removes source entities whose id is not in the 'file:' form: 'notes.md' goes, 'file:/a/notes.md'
// stays. The triples go first because their subqueries find the ids through the entity rows, which
// the second statement deletes.
DbResult<void> cleanup_legacy_data_sources(Connection& conn) {
  VTRY(run_schema(conn, "legacy data_source triple cleanup",
                  "DELETE FROM knowledge_graph WHERE subject_id IN (SELECT entity_id FROM entities WHERE entity_type "
                  "= 'Data_Source' AND entity_id NOT LIKE 'file:%') OR object_id IN (SELECT entity_id FROM entities "
                  "WHERE entity_type = 'Data_Source' AND entity_id NOT LIKE 'file:%')"));
  VTRY(run_schema(conn, "legacy data_source entity cleanup",
                  "DELETE FROM entities WHERE entity_type = 'Data_Source' AND entity_id NOT LIKE 'file:%'"));
  return {};
}

// Checks first, then rewrites chunks, cache rows and entities in turn, and last removes the
// duplicates that arise when two spellings become one. It settles after one run only as long as
// normalize_path gives back a canonical path unchanged; otherwise the rewrite would start again on
// every launch.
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
  // Two spellings of one file end up under the same path here, each with its own chunks; the
  // delete near the end keeps one of each.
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
  // The rows are gathered before any is written, since changing file_cache under an open read of
  // it could make the read skip or repeat rows.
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
  // The path is the primary key, so the old row is deleted and written again under the canonical
  // path. If that path already has a row, REPLACE overwrites it; when two old spellings share one
  // canonical path, the one read last stays.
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
    // Looked up anew for each id, since an earlier turn may have made the target. If ids A and B
    // both become C, the first turn renames A to C; the second finds C, points B's triples at it
    // and deletes B.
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
  // Triples that became equal when ids merged are cut to the one with the lowest rowid: of rowids
  // 4 and 9 with the same subject, predicate and object, 4 stays.
  VTRY_VOID(exec_schema(conn, "",
                        "DELETE FROM knowledge_graph WHERE rowid NOT IN (SELECT MIN(rowid) FROM knowledge_graph GROUP "
                        "BY subject_id, predicate, object_id)"));
  util::console::out("Path identity migration complete");
  return {};
}

}  // namespace db
