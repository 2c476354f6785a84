#pragma once
// Whether everything in the watched folders is indexed: counts from the
// database and a walk of every enabled watched folder, each supported file
// indexed, known as skipped (unchanged since), or pending.
#include <string>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

DbResult<util::Json> index_status(const std::string& db_path);

}  // namespace db
