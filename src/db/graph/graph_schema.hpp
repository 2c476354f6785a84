#pragma once
// The graph's tables: entities and their name index, the relations between
// them (knowledge_graph), the timeline, and the user's profile entity that
// every database has.
#include <string_view>

#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kGraphSchema;

namespace ddl {

// The entity name index and the triggers that keep it in step; a wipe that
// drops the triggers puts them back from here.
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

}  // namespace ddl

}  // namespace db
