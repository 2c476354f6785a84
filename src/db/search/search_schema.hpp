#pragma once
// The keyword index over the chunks (embeddings_fts) and the triggers that keep
// it in step with them, and the vector index's change counters (made by the
// vector index, which makes them again where they were dropped).
#include <string_view>

#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kSearchSchema;

namespace ddl {

// A wipe that drops the triggers puts them back from here.
inline constexpr std::string_view kEmbeddingsFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS embeddings_fts USING fts5(content, content='embeddings', "
    "content_rowid='rowid');\n"
    // A row an insert replaces (the chunk store writes a chunk again under its
    // id) goes without its delete trigger, as the file counts' own trigger
    // before an insert also knows: its entry goes first, or it would stay
    // behind, counted in every score and found as a row that is gone.
    "CREATE TRIGGER IF NOT EXISTS embeddings_bi BEFORE INSERT ON embeddings BEGIN\n"
    "    INSERT INTO embeddings_fts(embeddings_fts, rowid, content) SELECT 'delete', rowid, content FROM embeddings "
    "WHERE chunk_id = new.chunk_id;\n"
    "END;\n"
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

}  // namespace ddl

}  // namespace db
