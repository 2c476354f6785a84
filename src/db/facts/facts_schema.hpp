#pragma once
// The facts store's tables: facts, their tombstones and the fact domains each
// agent may read.
#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kFactsSchema;

}  // namespace db
