#pragma once
// Removing an agent takes away everything that grants it access: its registry
// row, its access requests, its tokens and its fact-domain grants. Its chat
// messages, receipts and events stay.
#include <string>

#include "db/core/error.hpp"

namespace db {

// Four steps, each committed by itself: a failure leaves the earlier ones
// done, and repeating the removal completes it.
DbResult<void> delete_agent_scope(const std::string& db_path, const std::string& agent_id);

}  // namespace db
