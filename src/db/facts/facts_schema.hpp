#pragma once
// The facts store's tables: facts, their tombstones, the fact domains each
// agent may read and the counts behind the agents' page.
#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kFactsSchema;

}  // namespace db
