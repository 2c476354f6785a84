#pragma once
// The files' tables: chunks (embeddings), each indexed file's count and
// time of its chunks (indexed_files), the file cache, watch roots and
// structured tables. The upgrade also brings every
// stored path, and the file entities named by them, to the canonical spelling.
#include <string>

#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kFilesSchema;

namespace ddl {

// The triggers that keep indexed_files in step with the chunks; a wipe that
// drops the chunks' triggers puts them back from here.
std::string indexed_files_triggers();

}  // namespace ddl

}  // namespace db
