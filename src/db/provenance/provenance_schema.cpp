/*
 * Defines the document_provenance table and offers it as a schema part; its primary key,
 * source_file, is what the upserts in provenance.cpp and provenance_sync.cpp conflict on.
 */
#include "db/provenance/provenance_schema.hpp"

namespace db {

namespace {

constexpr std::string_view kDocumentProvenance =
    "CREATE TABLE IF NOT EXISTS document_provenance (\n"
    "    source_file TEXT PRIMARY KEY,\n"
    "    provenance TEXT NOT NULL CHECK (provenance IN ('source', 'derived')),\n"
    "    set_by TEXT,\n"
    "    set_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")";

DbResult<void> create(Connection& conn) { return exec_schema(conn, "document_provenance table", kDocumentProvenance); }

}  // namespace

const SchemaPart kProvenanceSchema{"provenance", create, nullptr};

}  // namespace db
