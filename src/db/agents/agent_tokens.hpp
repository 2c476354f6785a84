#pragma once
// Agent tokens: bearer credentials the user issues to one agent. Only the
// SHA-256 digest of a token is stored; the token text is shown once, as the
// result of its creation, and never kept or logged.
#include <optional>
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// A new token for `agent_id`: 43 base64url characters (32 random bytes, no
// padding). Neither the agent id nor the label is checked.
DbResult<std::string> create_agent_token(const std::string& db_path, const std::string& agent_id,
                                         const std::optional<std::string>& label);

// The agent of a valid (not revoked) token matching `token` byte for byte;
// nothing when none matches. Refreshes the token's last use.
DbResult<std::optional<std::string>> verify_agent_token(const std::string& db_path, const std::string& token);

// Marks the token revoked; an unknown or already revoked id is no error.
DbResult<void> revoke_agent_token(const std::string& db_path, const std::string& token_id);

// Every token record, newest first: token_id, agent_id, label, created_at,
// last_used_at, revoked_at.
DbResult<std::vector<util::Json>> list_agent_tokens(const std::string& db_path);

// True when the agent holds any token, revoked ones included.
DbResult<bool> agent_has_token(const std::string& db_path, const std::string& agent_id);

}  // namespace db
