#pragma once
// The timeline: dated events of the user's activity (daily log entries,
// indexed files), all attached to the profile entity, listed newest first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db {

struct NewTimelineEvent {
  std::string event_id;
  std::string created_at;  // "YYYY-MM-DD HH:MM:SS", UTC, set by the database
};

// Adds an event of `event_type` (the table refuses types other than Note,
// Email, Transcript, Calendar_Item, File_Added and Daily_Log). An agent that
// is not blank is recorded as {"agent": agent}.
DbResult<NewTimelineEvent> add_timeline_event(const std::string& db_path, std::string_view event_type,
                                              std::string_view content, const std::optional<std::string>& agent);

// One page of TimelineEvent objects {"id","entity_id","type","content",
// "content_truncated","timestamp","agent"} newest first, and the total.
// Negative limits and offsets follow the database's rules.
DbResult<std::pair<std::vector<util::Json>, std::uint64_t>> list_timeline_events(const std::string& db_path,
                                                                                 std::int64_t limit,
                                                                                 std::int64_t offset);

}  // namespace db
