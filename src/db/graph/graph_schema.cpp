#include "db/graph/graph_schema.hpp"

#include "db/graph/profile.hpp"
#include "util/console.hpp"
#include "util/expected.hpp"

namespace db {

namespace {

constexpr std::string_view kLegacyProfileId = "exec-profile-default";
constexpr std::string_view kProfileId = kProfileEntityId;

constexpr std::string_view kEntities =
    "CREATE TABLE IF NOT EXISTS entities (\n"
    "    entity_id TEXT PRIMARY KEY,\n"
    "    rowid INTEGER UNIQUE,\n"
    "    entity_type TEXT NOT NULL,\n"
    "    display_name TEXT NOT NULL,\n"
    "    metadata JSON\n"
    ")";

constexpr std::string_view kKnowledgeGraph =
    "CREATE TABLE IF NOT EXISTS knowledge_graph (\n"
    "    triple_id TEXT PRIMARY KEY,\n"
    "    subject_id TEXT REFERENCES entities(entity_id),\n"
    "    predicate TEXT NOT NULL,\n"
    "    object_id TEXT REFERENCES entities(entity_id),\n"
    "    confidence_score REAL,\n"
    "    last_updated DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")";

constexpr std::string_view kTimeline =
    "CREATE TABLE IF NOT EXISTS timeline_events (\n"
    "    event_id TEXT PRIMARY KEY,\n"
    "    entity_id TEXT REFERENCES entities(entity_id),\n"
    "    event_type TEXT NOT NULL CHECK (event_type IN ('Note', 'Email', 'Transcript', 'Calendar_Item', "
    "'File_Added', 'Daily_Log')),\n"
    "    content TEXT,\n"
    "    metadata JSON,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_timeline_created ON timeline_events(created_at DESC);";

std::int64_t count_or(Connection& conn, std::string_view sql, std::int64_t fallback) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fallback;
  auto row = stmt->step();
  if (!row || !*row) return fallback;
  return stmt->column_int(0);
}

// Creates the entity name index and its triggers, and rebuilds the index when
// it holds fewer entries than there are entities (an external-content index
// that misses rows would be corrupted by the next delete of such a row).
DbResult<void> ensure_entities_fts(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "FTS5 setup", ddl::kEntitiesFts));
  const std::int64_t entities = count_or(conn, "SELECT COUNT(*) FROM entities", 0);
  const std::int64_t indexed = count_or(conn, "SELECT COUNT(*) FROM entities_fts_docsize", -1);
  if (indexed >= 0 && indexed < entities) {
    VTRY_VOID(exec_schema(conn, "FTS5 setup", "INSERT INTO entities_fts(entities_fts) VALUES('rebuild')"));
  }
  return {};
}

DbResult<void> seed_profile(Connection& conn) {
  auto stmt = conn.prepare(
      "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES (?, 1, ?, ?, "
      "'{}')");
  if (!stmt) return std::unexpected(DbError::schema("default profile", stmt.error()));
  if (auto rc = stmt->bind_all(kProfileEntityId, "User_Profile", "My Profile"); !rc) {
    return std::unexpected(DbError::schema("default profile", rc.error()));
  }
  if (auto rc = stmt->run(); !rc) return std::unexpected(DbError::schema("default profile", rc.error()));
  return {};
}

DbResult<void> migrate_entity_type_check(Connection& conn) {
  std::string sql;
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

  if (!exists(kProfileId)) {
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

DbResult<void> cleanup_legacy_data_sources(Connection& conn) {
  VTRY(run_schema(conn, "legacy data_source triple cleanup",
                  "DELETE FROM knowledge_graph WHERE subject_id IN (SELECT entity_id FROM entities WHERE entity_type "
                  "= 'Data_Source' AND entity_id NOT LIKE 'file:%') OR object_id IN (SELECT entity_id FROM entities "
                  "WHERE entity_type = 'Data_Source' AND entity_id NOT LIKE 'file:%')"));
  VTRY(run_schema(conn, "legacy data_source entity cleanup",
                  "DELETE FROM entities WHERE entity_type = 'Data_Source' AND entity_id NOT LIKE 'file:%'"));
  return {};
}

// The program's own task and outcome files were once read as concepts of
// their own ("tasks/<name>" beside the record's "task-<id>"): those second
// entities go, with their triples and the flags that named them.
DbResult<void> drop_mirror_file_entities(Connection& conn) {
  const std::string mirrors =
      "SELECT entity_id FROM entities WHERE ((entity_type = 'Task' AND entity_id LIKE 'tasks/%' AND CASE WHEN "
      "json_valid(metadata) THEN json_extract(metadata, '$.task_id') END IS NOT NULL) OR (entity_type = 'Outcome' "
      "AND entity_id LIKE 'outcomes/%' AND CASE WHEN json_valid(metadata) THEN json_extract(metadata, "
      "'$.outcome_id') END IS NOT NULL)) AND entity_id NOT IN (SELECT entity_id FROM timeline_events WHERE "
      "entity_id IS NOT NULL)";
  VTRY(run_schema(conn, "mirror file entity flags",
                  "UPDATE entities SET metadata = json_remove(metadata, '$.possible_duplicate_of') WHERE CASE WHEN "
                  "json_valid(metadata) THEN json_extract(metadata, '$.possible_duplicate_of') END IN (" +
                      mirrors + ")"));
  VTRY(run_schema(
      conn, "mirror file entity triples",
      "DELETE FROM knowledge_graph WHERE subject_id IN (" + mirrors + ") OR object_id IN (" + mirrors + ")"));
  VTRY(run_schema(conn, "mirror file entities", "DELETE FROM entities WHERE entity_id IN (" + mirrors + ")"));
  return {};
}

DbResult<void> create(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "entities table", kEntities));
  // Every search reads the names of people; by type and name the index holds
  // them on a few pages, where the table holds every entity's metadata too.
  VTRY_VOID(exec_schema(conn, "entities type index",
                        "CREATE INDEX IF NOT EXISTS idx_entities_type_name ON entities(entity_type, display_name)"));
  VTRY_VOID(exec_schema(conn, "knowledge_graph table", kKnowledgeGraph));
  // The triple queries compare lower-cased ends; without these every exact
  // subject or object filter reads the whole table.
  VTRY_VOID(
      exec_schema(conn, "knowledge_graph indexes",
                  "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_subject ON knowledge_graph(LOWER(subject_id));\n"
                  "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_object ON knowledge_graph(LOWER(object_id));\n"
                  // Substring filters read every triple; this index holds the three
                  // filtered columns in a third of the table's pages, so the scan
                  // reads and decrypts that much less.
                  "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_filters ON knowledge_graph(predicate, subject_id, "
                  "object_id);"));
  // An entity that goes (a removed file's) has the engine look for the rows
  // that still name it by their exact ends (the columns' foreign keys), and
  // its links go by exact id: without these each such removal read the whole
  // graph twice and the timeline once, and a folder of 2,000 files took
  // seconds under the write lock.
  VTRY_VOID(exec_schema(conn, "knowledge_graph exact indexes",
                        "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_subject_exact ON knowledge_graph(subject_id);\n"
                        "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_object_exact ON knowledge_graph(object_id);"));
  VTRY_VOID(ensure_entities_fts(conn));
  VTRY_VOID(exec_schema(conn, "timeline table", kTimeline));
  VTRY_VOID(exec_schema(conn, "timeline entity index",
                        "CREATE INDEX IF NOT EXISTS idx_timeline_entity ON timeline_events(entity_id)"));
  return seed_profile(conn);
}

DbResult<void> upgrade(Connection& conn) {
  VTRY_VOID(migrate_entity_type_check(conn));
  VTRY_VOID(migrate_profile_entity_id(conn));
  VTRY_VOID(cleanup_legacy_data_sources(conn));
  return drop_mirror_file_entities(conn);
}

}  // namespace

const SchemaPart kGraphSchema{"graph", create, upgrade};

}  // namespace db
