/*
 * Prepares a database at program start: init_database converts and opens the file, creates the
 * tables and indexes that are absent, seeds the default profile, runs the migrations and then
 * fills in graph links. Nothing records which steps have run, so each is written to be repeated on
 * every start. CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a changed column
 * or CHECK in the constants here reaches an old database only through a migration. In init_schema
 * tables come before the indexes, triggers and upgrades that use them.
 */
#include "db/core/schema.hpp"

#include "db/agents/access_requests.hpp"
#include "db/core/connection.hpp"
#include "db/core/crypto.hpp"
#include "db/facts/facts.hpp"
#include "db/core/fts_backfill.hpp"
#include "db/graph/graph_links.hpp"
#include "db/core/migrations.hpp"
#include "db/postings/postings.hpp"
#include "db/core/schema_ddl.hpp"
#include "util/console.hpp"
#include "util/expected.hpp"

namespace db {

namespace {

// The event_type CHECK is part of the stored table, so a type added to this list is still refused
// by a database made before it.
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

// A row inserted with an agent_id alone has no scope, since each flag defaults to 0. auto_granted
// is absent here and comes from a migration.
constexpr std::string_view kAccessControl =
    "CREATE TABLE IF NOT EXISTS access_scopes (\n"
    "    agent_id TEXT PRIMARY KEY,\n"
    "    profile_scope INTEGER DEFAULT 0 CHECK (profile_scope IN (0, 1)),\n"
    "    communication_scope INTEGER DEFAULT 0 CHECK (communication_scope IN (0, 1)),\n"
    "    full_rw_scope INTEGER DEFAULT 0 CHECK (full_rw_scope IN (0, 1)),\n"
    "    granted_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    last_seen_ip TEXT,\n"
    "    last_seen_at DATETIME\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS file_cache (\n"
    "    file_path TEXT PRIMARY KEY,\n"
    "    last_modified TEXT,\n"
    "    file_size INTEGER,\n"
    "    index_status TEXT NOT NULL DEFAULT 'indexed',\n"
    "    skip_reason TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS app_settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT\n"
    ");";

// status has no default, so an insert must name one of the five; priority may be left NULL,
// because SQLite lets a CHECK pass on NULL.
constexpr std::string_view kTasks =
    "CREATE TABLE IF NOT EXISTS tasks (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    title TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    status TEXT NOT NULL CHECK (status IN ('Active', 'Completed', 'Blocked', 'Deferred', 'Cancelled')),\n"
    "    due_date TEXT,\n"
    "    priority TEXT CHECK (priority IN ('critical', 'high', 'medium', 'low')),\n"
    "    category TEXT,\n"
    "    related_entities JSON,\n"
    "    expected_outcomes JSON,\n"
    "    linked_outcome_ids JSON,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);\n"
    "CREATE INDEX IF NOT EXISTS idx_tasks_due_date ON tasks(due_date);";

// task_id has no ON DELETE action, so with foreign keys on a task cannot be deleted while an
// outcome still names it.
constexpr std::string_view kOutcomes =
    "CREATE TABLE IF NOT EXISTS outcomes (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    task_id TEXT REFERENCES tasks(id),\n"
    "    outcome_type TEXT NOT NULL,\n"
    "    title TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    date TEXT NOT NULL,\n"
    "    evidence JSON,\n"
    "    related_entities JSON,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_outcomes_task_id ON outcomes(task_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_outcomes_date ON outcomes(date);";

constexpr std::string_view kTaskOutcomes =
    "CREATE TABLE IF NOT EXISTS task_outcomes (\n"
    "    task_id TEXT REFERENCES tasks(id),\n"
    "    outcome_id TEXT REFERENCES outcomes(id),\n"
    "    PRIMARY KEY (task_id, outcome_id)\n"
    ")";

// task_id has no REFERENCES, so the row can stay after the task itself is gone.
constexpr std::string_view kTaskTombstones =
    "CREATE TABLE IF NOT EXISTS task_tombstones (\n"
    "    task_id TEXT PRIMARY KEY,\n"
    "    title TEXT NOT NULL,\n"
    "    deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ")";

constexpr std::string_view kWatchRoots =
    "CREATE TABLE IF NOT EXISTS watch_roots (\n"
    "    root_id TEXT PRIMARY KEY,\n"
    "    label TEXT,\n"
    "    added_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),\n"
    "    missing INTEGER NOT NULL DEFAULT 0 CHECK (missing IN (0, 1))\n"
    ")";

// AUTOINCREMENT matters for agent_events: without it SQLite may give the number of a deleted
// newest event to the next one, and an agent whose last_seen_seq is already there could miss it. A
// cursor starts at 0, below the first seq of 1. Deleting a chat message takes its receipts along,
// but a message that another replies to cannot be deleted while foreign keys are on, as reply_to
// has no ON DELETE action.
constexpr std::string_view kAgentCoordination =
    "CREATE TABLE IF NOT EXISTS agent_tokens (\n"
    "    token_hash TEXT PRIMARY KEY,\n"
    "    agent_id TEXT NOT NULL,\n"
    "    label TEXT,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    last_used_at DATETIME,\n"
    "    revoked_at DATETIME\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_agent_tokens_agent ON agent_tokens(agent_id);\n"
    "CREATE TABLE IF NOT EXISTS agent_events (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    event_type TEXT NOT NULL,\n"
    "    agent_id TEXT,\n"
    "    ref_id TEXT,\n"
    "    payload JSON,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_agent_events_type ON agent_events(event_type);\n"
    "CREATE TABLE IF NOT EXISTS agent_event_cursors (\n"
    "    agent_id TEXT PRIMARY KEY,\n"
    "    last_seen_seq INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS chat_messages (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    agent_id TEXT NOT NULL,\n"
    "    body TEXT NOT NULL,\n"
    "    reply_to TEXT REFERENCES chat_messages(id),\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_chat_messages_created ON chat_messages(created_at);\n"
    "CREATE TABLE IF NOT EXISTS chat_receipts (\n"
    "    message_id TEXT NOT NULL REFERENCES chat_messages(id) ON DELETE CASCADE,\n"
    "    agent_id TEXT NOT NULL,\n"
    "    delivered_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    acked_at DATETIME,\n"
    "    delivery_count INTEGER NOT NULL DEFAULT 1,\n"
    "    PRIMARY KEY (message_id, agent_id)\n"
    ");";

// The addresses and last_synced_at are added by migrations, on new databases too.
constexpr std::string_view kPairedDevices =
    "CREATE TABLE IF NOT EXISTS paired_devices (\n"
    "    device_id TEXT PRIMARY KEY,\n"
    "    label TEXT,\n"
    "    paired_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    last_seen_at DATETIME,\n"
    "    revoked_at DATETIME\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_paired_devices_revoked ON paired_devices(revoked_at);";

// deleted_at lets a row outlive its file, and hash, size and mtime stay NOT NULL for such rows as
// well. mtime_ns and inode may be NULL, as they are in rows written before a migration added them.
constexpr std::string_view kSyncManifest =
    "CREATE TABLE IF NOT EXISTS sync_manifest (\n"
    "    relative_path TEXT PRIMARY KEY,\n"
    "    content_hash TEXT NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    mtime INTEGER NOT NULL,\n"
    "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "    deleted_at DATETIME,\n"
    "    mtime_ns INTEGER,\n"
    "    inode INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_sync_manifest_deleted ON sync_manifest(deleted_at);";

// Holds one hash per device and path. device_id has no REFERENCES, so removing a device leaves its
// rows here until they are deleted by name.
constexpr std::string_view kSyncAgreedHashes =
    "CREATE TABLE IF NOT EXISTS sync_agreed_hashes (\n"
    "    device_id TEXT NOT NULL,\n"
    "    relative_path TEXT NOT NULL,\n"
    "    content_hash TEXT NOT NULL,\n"
    "    PRIMARY KEY (device_id, relative_path)\n"
    ");";

// A sheet has one row per file, so storing it again must replace or update. row_count is stored
// apart from the rows JSON, and SQLite does not keep the two in step.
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

constexpr std::string_view kDocumentProvenance =
    "CREATE TABLE IF NOT EXISTS document_provenance (\n"
    "    source_file TEXT PRIMARY KEY,\n"
    "    provenance TEXT NOT NULL CHECK (provenance IN ('source', 'derived')),\n"
    "    set_by TEXT,\n"
    "    set_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")";

DbResult<void> create(Connection& conn, std::string_view sql, std::string_view context) {
  if (auto rc = conn.exec(sql); !rc) return std::unexpected(DbError::schema(context, rc.error()));
  return {};
}

// OR IGNORE skips the insert when the id is there, which keeps an edited profile as it is, and
// also when another entity holds rowid 1, because rowid is unique. migrate_profile_entity_id
// depends on that second case.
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

}  // namespace

// No transaction spans the whole run. A failing step returns at once, earlier steps stay in the
// file, and the next start goes through the list again from the top.
DbResult<void> init_schema(const std::string& db_path) {
  // Works on the file by its path, so it has to finish before the connection below has it open.
  if (auto rc = crypto::migrate_plaintext_to_encrypted(db_path); !rc) {
    return std::unexpected(DbError::schema("plaintext DB encryption migration failed: " + rc.error().message));
  }
  auto opened = open_connection(db_path);
  if (!opened) return std::unexpected(DbError::connection("Cannot open " + db_path + ": " + opened.error().message));
  GatedConnection& conn = *opened;

  // SQLite keeps this setting per connection, not in the file.
  if (auto rc = conn.exec("PRAGMA foreign_keys = ON"); !rc) return std::unexpected(DbError::schema(rc.error().message));
  VTRY_VOID(create(conn, ddl::kEntities, "entities table"));
  VTRY_VOID(create(conn, ddl::kKnowledgeGraph, "knowledge_graph table"));
  // The triple queries compare lower-cased ends; without these every exact
  // subject or object filter reads the whole table.
  VTRY_VOID(create(conn,
                   "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_subject ON knowledge_graph(LOWER(subject_id));\n"
                   "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_object ON knowledge_graph(LOWER(object_id));\n"
                   // Substring filters read every triple; this index holds the three
                   // filtered columns in a third of the table's pages, so the scan
                   // reads and decrypts that much less.
                   "CREATE INDEX IF NOT EXISTS idx_knowledge_graph_filters ON knowledge_graph(predicate, subject_id, "
                   "object_id);",
                   "knowledge_graph indexes"));
  VTRY_VOID(create(conn, ddl::kEmbeddings, "embeddings table"));
  VTRY_VOID(create(conn, "CREATE INDEX IF NOT EXISTS idx_embeddings_source_file ON embeddings(source_file)",
                   "embeddings source_file index"));
  // A file's rows are looked up by their stored path or by that path with
  // backslashes read as "/"; without an index on the second form each lookup
  // (several per ingested file) reads the whole table, under the write lock
  // when it deletes.
  VTRY_VOID(create(conn,
                   "CREATE INDEX IF NOT EXISTS idx_embeddings_source_file_slashed ON embeddings(REPLACE(source_file, "
                   "'\\', '/'))",
                   "embeddings source_file index"));
  VTRY_VOID(create(conn, ddl::kEmbeddingsFts, "embeddings FTS5 setup"));
  VTRY_VOID(backfill_fts_index(conn));
  // Comes before the profile is seeded, so that the triggers put the new row into the name index.
  VTRY_VOID(ensure_entities_fts(conn));
  VTRY_VOID(create(conn, kTimeline, "timeline table"));
  VTRY_VOID(create(conn, kAccessControl, "access control"));
  // Runs ahead of the other migrations, right after its table; migrate_canonical_paths selects
  // both columns it adds.
  migrate_file_cache_status(conn);
  // SQLite uses an index on an expression only when the query spells the same expression, so
  // lookups must write this REPLACE as it stands here. C++ turns the doubled backslash into one:
  // 'C:\a\b.md' is indexed as 'C:/a/b.md'.
  VTRY_VOID(create(conn,
                   "CREATE INDEX IF NOT EXISTS idx_file_cache_path_slashed ON file_cache(REPLACE(file_path, '\\', "
                   "'/'))",
                   "file_cache path index"));
  VTRY_VOID(create(conn, kTasks, "tasks table"));
  VTRY_VOID(create(conn, kOutcomes, "outcomes table"));
  VTRY_VOID(create(conn, kTaskOutcomes, "task_outcomes table"));
  VTRY_VOID(create(conn, kTaskTombstones, "task_tombstones table"));
  VTRY_VOID(create(conn, kWatchRoots, "watch_roots table"));
  VTRY_VOID(create(conn, kAgentCoordination, "agent coordination tables"));
  VTRY_VOID(create(conn, kPairedDevices, "paired_devices table"));
  VTRY_VOID(create(conn, kSyncManifest, "sync_manifest table"));
  VTRY_VOID(create(conn, kSyncAgreedHashes, "sync_agreed_hashes table"));
  VTRY_VOID(create(conn, kStructuredTables, "structured tables"));
  // Must precede migrate_profile_entity_id, which chooses between renaming and merging by whether
  // the new row exists.
  VTRY_VOID(seed_profile(conn));

  // Goes before the profile rename, which writes an entity_type that the old CHECK might not
  // allow.
  VTRY_VOID(migrate_entity_type_check(conn));
  VTRY_VOID(migrate_profile_entity_id(conn));
  migrate_access_scope_last_seen(conn);
  VTRY_VOID(cleanup_legacy_data_sources(conn));
  VTRY_VOID(migrate_canonical_paths(conn));
  // These add their columns to tables created above; a table that was not there would go
  // unnoticed, because their failures are dropped.
  migrate_task_calendar_columns(conn);
  migrate_task_claim_columns(conn);
  migrate_access_scope_auto_granted(conn);
  migrate_paired_device_addresses(conn);
  migrate_paired_device_last_synced(conn);
  migrate_sync_manifest_file_identity(conn);

  VTRY_VOID(create(conn, kDocumentProvenance, "document_provenance table"));
  VTRY_VOID(facts::ensure_facts_schema(conn));
  VTRY_VOID(postings::ensure_tables(conn));
  VTRY_VOID(access_requests::ensure_table(conn));

  drop_legacy_account_tables(conn);
  drop_access_requests_table(conn);
  util::console::out("Task and Outcome Linking tables initialized");
  return {};
}

// Schema errors are returned to the caller, but a failed link backfill is only printed and the
// result is still success: the tables are in place without the links, and the next start tries
// again.
std::expected<void, std::string> init_database(const std::string& db_path) {
  if (auto rc = init_schema(db_path); !rc) {
    return std::unexpected("Failed to initialize database: " + fmt_db_error_redacted(rc.error()));
  }
  util::console::out("Database initialized successfully");
  if (auto linked = backfill_attended_links(db_path); !linked) {
    util::console::err("Graph backfill on init failed: " + fmt_db_error_redacted(linked.error()));
  }
  return {};
}

}  // namespace db
