#pragma once
#include <cstdint>
#include <optional>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db {

// Adds keyword-index entries for chunks that have none (chunks written while
// the index triggers were missing). Cheap when the index is in step: two
// counts. With `checked_through`, the rows up to that row id are known to be
// indexed and only the rows above it are counted (a range, not the table);
// when those fall short, every chunk is checked. Answers the highest chunk row
// id the check covered.
DbResult<std::int64_t> backfill_fts_index(Connection& conn, std::optional<std::int64_t> checked_through = std::nullopt);

// The same check, reading only: the highest chunk row id it covered when every
// chunk has its entries, nothing when the backfill has work to do.
DbResult<std::optional<std::int64_t>> fts_index_complete(Connection& conn,
                                                         std::optional<std::int64_t> checked_through = std::nullopt);

}  // namespace db
