/*
 * SQL text that callers hand to the engine to build two content tables, their full-text indexes
 * and a table of links between entities. Every statement says IF NOT EXISTS, so a changed
 * definition here never reaches a database that already has the object; that takes an upgrade. Run
 * each table's text before its index text, since a trigger cannot be created on a missing table.
 */
#pragma once
// The creating statements of the core tables, shared by the schema step and
// the upgrades that rebuild a table.
#include <string_view>

namespace db::ddl {

// The declared rowid column hides SQLite's implicit one and is not filled by itself: an insert
// that omits it stores NULL, and UNIQUE admits many NULLs.
inline constexpr std::string_view kEntities =
    "CREATE TABLE IF NOT EXISTS entities (\n"
    "    entity_id TEXT PRIMARY KEY,\n"
    "    rowid INTEGER UNIQUE,\n"
    "    entity_type TEXT NOT NULL,\n"
    "    display_name TEXT NOT NULL,\n"
    "    metadata JSON\n"
    ")";

// The index keeps no copy of the names, so 'delete' must be given the exact old text to remove its
// terms. Renaming row 7 from Ann to Bob removes Ann under 7, then adds Bob under 7.
inline constexpr std::string_view kEntitiesFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS entities_fts USING fts5(display_name, content='entities', "
    "content_rowid='rowid');\n"
    "CREATE TRIGGER IF NOT EXISTS entities_ai AFTER INSERT ON entities BEGIN\n"
    "    INSERT INTO entities_fts(rowid, display_name) VALUES (new.rowid, new.display_name);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS entities_ad AFTER DELETE ON entities BEGIN\n"
    "    INSERT INTO entities_fts(entities_fts, rowid, display_name) VALUES ('delete', old.rowid, "
    "old.display_name);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS entities_au AFTER UPDATE ON entities BEGIN\n"
    "    INSERT INTO entities_fts(entities_fts, rowid, display_name) VALUES ('delete', old.rowid, "
    "old.display_name);\n"
    "    INSERT INTO entities_fts(rowid, display_name) VALUES (new.rowid, new.display_name);\n"
    "END;";

// The default stamps last_updated on insert only; an update must set it itself.
inline constexpr std::string_view kKnowledgeGraph =
    "CREATE TABLE IF NOT EXISTS knowledge_graph (\n"
    "    triple_id TEXT PRIMARY KEY,\n"
    "    subject_id TEXT REFERENCES entities(entity_id),\n"
    "    predicate TEXT NOT NULL,\n"
    "    object_id TEXT REFERENCES entities(entity_id),\n"
    "    confidence_score REAL,\n"
    "    last_updated DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")";

inline constexpr std::string_view kEmbeddings =
    "CREATE TABLE IF NOT EXISTS embeddings (\n"
    "    chunk_id TEXT PRIMARY KEY,\n"
    "    entity_id TEXT REFERENCES entities(entity_id),\n"
    "    content TEXT NOT NULL,\n"
    "    embedding BLOB,\n"
    "    source_file TEXT,\n"
    "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// Here rowid is the implicit one, so a rebuild that copies embeddings without carrying rowids over
// leaves the index pointing at wrong rows.
inline constexpr std::string_view kEmbeddingsFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS embeddings_fts USING fts5(content, content='embeddings', "
    "content_rowid='rowid');\n"
    "CREATE TRIGGER IF NOT EXISTS embeddings_ai AFTER INSERT ON embeddings BEGIN\n"
    "    INSERT INTO embeddings_fts(rowid, content) VALUES (new.rowid, new.content);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS embeddings_ad AFTER DELETE ON embeddings BEGIN\n"
    "    INSERT INTO embeddings_fts(embeddings_fts, rowid, content) VALUES ('delete', old.rowid, old.content);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS embeddings_au AFTER UPDATE ON embeddings BEGIN\n"
    "    INSERT INTO embeddings_fts(embeddings_fts, rowid, content) VALUES ('delete', old.rowid, old.content);\n"
    "    INSERT INTO embeddings_fts(rowid, content) VALUES (new.rowid, new.content);\n"
    "END;";

}  // namespace db::ddl
