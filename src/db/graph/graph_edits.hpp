#pragma once
// Repairs of the knowledge graph: folding a duplicate entity into another and
// deleting an entity with what hangs on it. Each change runs in one
// transaction, so a refused call (a foreign-key refusal, say) changes nothing.
#include <string>
#include <string_view>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// Re-points every triple of the source to the target, reduces duplicate
// triples table-wide to the oldest row, and deletes the source.
// Result {"status":"merged",...}, or {"status":"error","message"} when an
// entity is missing.
DbResult<util::Json> merge_entities(const std::string& db_path, std::string_view source_id,
                                    std::string_view target_id);

// Deletes the entity, its triples and the chunk rows whose source_file is the
// id. A dry run reports the same figures and changes nothing.
DbResult<util::Json> delete_entity(const std::string& db_path, std::string_view entity_id, bool dry_run);

}  // namespace db
