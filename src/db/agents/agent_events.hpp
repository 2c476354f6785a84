#pragma once
// The shared agent event log: claims, releases, status changes and chat
// messages are appended; each agent reads from its own stored cursor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db {

// Appends one event; answers its seq.
DbResult<std::int64_t> append_agent_event(const std::string& db_path, std::string_view event_type,
                                          const std::optional<std::string>& agent_id,
                                          const std::optional<std::string>& ref_id, const util::Json& payload);

// The events after the agent's cursor, oldest first, at most `limit`; stores
// the new cursor. {events, cursor, returned, truncated}.
DbResult<util::Json> poll_agent_events(const std::string& db_path, std::string_view agent_id, std::int64_t limit);

SqlResult<bool> has_agent_events_after(Connection& conn, std::int64_t seq);

// The chat message ids a poll put in front of `agent_id` (its own excluded).
std::vector<std::string> message_ids_to_deliver(const util::Json& events, std::string_view agent_id);

}  // namespace db
