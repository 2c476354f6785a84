#pragma once
// The document_provenance table: one mark ("source" or "derived") per
// normalised path.
#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kProvenanceSchema;

}  // namespace db
