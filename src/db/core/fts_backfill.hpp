#pragma once
#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db {

// Adds keyword-index entries for chunks that have none (chunks written while
// the index triggers were missing). Cheap when the index is in step: two counts.
DbResult<void> backfill_fts_index(Connection& conn);

}  // namespace db
