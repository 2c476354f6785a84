#pragma once
// The files' tables: chunks (embeddings), the file cache, watch roots and
// structured tables. The upgrade also brings every
// stored path, and the file entities named by them, to the canonical spelling.
#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kFilesSchema;

}  // namespace db
