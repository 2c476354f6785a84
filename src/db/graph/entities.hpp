#pragma once
// The entity store: the nodes of the knowledge graph (table `entities`) and
// their JSON form {"entity_id","entity_type","display_name"[,"metadata"]}.
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/hook_slot.hpp"
#include "util/json.hpp"

namespace db {

// One entity by id; nothing when no row has it.
DbResult<std::optional<util::Json>> get_entity(const std::string& db_path, std::string_view entity_id);

// Creates or updates one entity and returns it as stored. The type is
// normalised and snapped onto a known type; on update the metadata (which must
// then be an object) is merged into the stored one; a create records a likely
// duplicate of the same type under "possible_duplicate_of". The id and display
// name are used as passed. "profile-default" is refused (ReservedEntityId).
DbResult<util::Json> upsert_entity(const std::string& db_path, std::string_view entity_id,
                                   std::string_view entity_type, std::string_view display_name,
                                   const std::optional<util::Json>& metadata);

// Creates a bare entity for an id a new relationship names, when missing:
// a Data_Source when the id's last path component has an extension, else a
// Person; the id is its display name.
DbResult<void> ensure_entity(Connection& conn, std::string_view entity_id);

// Shallow merge of `new_value` (an object) into the stored metadata text
// (blank, invalid or non-object text counts as {}); existing keys keep their
// place. Returns compact JSON text.
DbResult<std::string> validate_entity_metadata(const std::optional<std::string>& stored, const util::Json& new_value);

// The Entity form of a row read as (entity_id, entity_type, display_name,
// metadata). Fails when a column is not of its storage class.
SqlResult<util::Json> entity_row_to_json(const Statement& row);

// Column 0 of every row of a statement without parameters, as texts.
DbResult<std::vector<std::string>> query_strings(Connection& conn, std::string_view sql);

// Creates or updates many entities on one connection; per-item refusals go to
// "errors" and the batch goes on. Result: {"created","updated","errors","entities"}.
DbResult<util::Json> batch_upsert_entities(const std::string& db_path, const std::vector<util::Json>& items);

// The rewrite of an OKF concept file after an upsert. Installed by ingestion,
// which decides whether the id names a concept and the vault holds a bundle;
// fails with an error text when the write failed. Without a writer nothing is
// written.
using ConceptFileWriter = std::function<std::expected<void, std::string>(
    std::string_view entity_id, std::string_view entity_type, std::string_view display_name,
    const std::optional<util::Json>& metadata)>;
extern util::HookSlot<ConceptFileWriter> concept_file_writer_hook;

// For tests: not for other modules.
SqlResult<bool> entity_exists(Connection& conn, std::string_view entity_id);
// The id of the other entity of `entity_type` whose lower-cased display name
// is most similar (Jaro-Winkler >= 0.9) to `display_name`; the first row wins
// a tie.
DbResult<std::optional<std::string>> similar_entities_of_type(Connection& conn, std::string_view entity_type,
                                                              std::string_view display_name,
                                                              std::string_view entity_id);

}  // namespace db
