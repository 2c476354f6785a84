#pragma once
// The tasks' tables: tasks, outcomes, the links between them and the
// tombstones of deleted tasks.
#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kTasksSchema;

}  // namespace db
