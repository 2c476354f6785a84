#pragma once
// The agents' tables: access scopes, tokens, the event log and its cursors,
// chat messages and their receipts, and access requests.
#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kAgentsSchema;

}  // namespace db
