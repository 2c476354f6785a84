#pragma once
// The job postings' tables: postings, the documents linked to them and the
// tombstones of deleted postings.
#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kPostingsSchema;

}  // namespace db
