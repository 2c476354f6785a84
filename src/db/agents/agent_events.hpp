#pragma once
// The shared, append-only log of what agents and the user did (chat messages,
// task claims, releases and status changes) and one read cursor per agent.
// Every agent sees every event, its own included; the log is never pruned.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// Appends one event; the payload is stored as compact JSON. Returns its seq.
DbResult<std::int64_t> append_agent_event(const std::string& db_path, const std::string& event_type,
                                          const std::optional<std::string>& actor,
                                          const std::optional<std::string>& ref_id, const util::Json& payload);

// Hands the agent up to `limit` events after its cursor, oldest first, and
// moves the cursor past them: {events, cursor, returned, truncated}. The store
// applies no default or bound to `limit`.
DbResult<util::Json> poll_agent_events(const std::string& db_path, const std::string& agent_id, std::int64_t limit);

// The chat message ids a poll put in front of the agent, in event order: the
// payload ids of "message" events not posted by the agent itself. `poll`
// is a poll result; without an "events" array it gives none.
std::vector<std::string> message_ids_to_deliver(const util::Json& poll, const std::string& agent_id);

}  // namespace db
