#pragma once
// The job postings store's tables.
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::postings {

DbResult<void> ensure_tables(Connection& conn);
// Deletes every posting and its document links.
DbResult<void> delete_all(Connection& conn);

}  // namespace db::postings
