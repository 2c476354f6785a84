#pragma once
// Read-only queries over the entity table for the tools and the desktop.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// Entities whose display name or id contains `name` literally (ASCII case
// ignored), ordered by display name then id, with the total
// number of matches.
DbResult<std::pair<std::vector<util::Json>, std::uint64_t>> search_entities(const std::string& db_path,
                                                                            std::string_view name,
                                                                            std::int64_t limit, std::int64_t offset);

// Every entity but the documents (Data_Source), by type then display name.
// A negative limit means no limit.
DbResult<std::vector<util::Json>> get_entities(const std::string& db_path, std::int64_t limit);

// Every entity of one type as {"entity_id","display_name"[,"metadata"],"entity_type"};
// when there is none, one {"message","entity_type","status":"empty_result"}.
DbResult<std::vector<util::Json>> get_entities_by_type(const std::string& db_path, std::string_view entity_type);

}  // namespace db
