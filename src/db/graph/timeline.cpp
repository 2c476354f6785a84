/*
 * Writes timeline events under the profile entity and lists them in pages as JSON. Adding inserts
 * a row and reads back the time the database gave it. Listing counts the whole table, then turns
 * each row of the page into an object, shortening long content and taking the agent out of the
 * metadata that adding stored.
 */
#include "db/graph/timeline.hpp"

#include "db/graph/graph_support.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace db {

namespace {
// The longest content listed whole, in UTF-8 bytes.
constexpr std::size_t kTimelineContentLimit = 500;
}  // namespace

using util::Json;

namespace {

DbResult<std::int64_t> count_timeline_events(Connection& conn) {
  return query_int(conn, "SELECT COUNT(*) FROM timeline_events");
}

}  // namespace

DbResult<NewTimelineEvent> add_timeline_event(const std::string& db_path, std::string_view event_type,
                                              std::string_view content, const std::optional<std::string>& agent) {
  auto conn = VTRY(open_store(db_path));
  // Generated here, not by the database, so the new row can be found again below.
  const std::string event_id = util::uuid_v4();
  std::optional<std::string> metadata;
  // Trimming serves just the blank test; the agent is stored as given.
  if (agent && !util::trim(*agent).empty()) {
    Json m = Json::object();
    m["agent"] = *agent;
    metadata = util::dump_json(m);
  }
  VTRY_VOID(run(conn,
                "INSERT INTO timeline_events (event_id, entity_id, event_type, content, metadata, created_at) "
                "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP);",
                event_id, graph::kProfileId, event_type, content, metadata));
  // The time comes from CURRENT_TIMESTAMP inside the insert, so it has to be read back.
  auto stmt = VTRY(prepare_bound(conn, "SELECT created_at FROM timeline_events WHERE event_id = ?", event_id));
  auto row = VTRY(stmt.step());
  if (!row) return std::unexpected(DbError::no_rows());
  return NewTimelineEvent{event_id, stmt.column_text(0)};
}

DbResult<std::pair<std::vector<Json>, std::uint64_t>> list_timeline_events(const std::string& db_path,
                                                                           std::int64_t limit, std::int64_t offset) {
  auto conn = VTRY(open_store(db_path));
  auto total = VTRY(count_timeline_events(conn));
  // Timestamps have whole seconds, so ties are likely; event_id settles them and keeps pages from
  // overlapping while the table is unchanged.
  auto stmt = VTRY(prepare_bound(conn,
                                 "SELECT event_id, entity_id, event_type, content, created_at, metadata FROM "
                                 "timeline_events ORDER BY created_at DESC, event_id ASC LIMIT ? OFFSET ?",
                                 limit, offset));
  std::vector<Json> events;
  for (;;) {
    auto row = VTRY(stmt.step());
    if (!row) break;
    // Id, type and time must be text. One row that breaks this fails the whole call, while a NULL
    // entity or content merely leaves its key out.
    static constexpr int kRequired[] = {0, 2, 4};
    for (const int col : kRequired) {
      if (stmt.column_type(col) != kSqlText) {
        return std::unexpected(DbError::query("Invalid column type at index " + std::to_string(col)));
      }
    }
    Json event = Json::object();
    event["id"] = stmt.column_text(0);
    if (auto entity = stmt.column_optional_text(1)) event["entity_id"] = *entity;
    event["type"] = stmt.column_text(2);
    if (auto content = stmt.column_optional_text(3)) {
      // Exactly 500 bytes are listed whole; from 501 on the text is cut and "..." is added after
      // the cut.
      if (content->size() > kTimelineContentLimit) {
        event["content"] = std::string(util::cut_at_char_boundary(*content, kTimelineContentLimit)) + "...";
        event["content_truncated"] = true;
      } else {
        event["content"] = *content;
      }
    }
    event["timestamp"] = stmt.column_text(4);
    if (auto metadata = stmt.column_optional_text(5)) {
      // Metadata that does not parse, is not an object or has no text agent is passed over, and
      // the event is still listed.
      if (auto parsed = util::parse_json(*metadata); parsed && parsed->is_object()) {
        if (auto it = parsed->find("agent"); it != parsed->end() && it->is_string()) event["agent"] = *it;
      }
    }
    events.push_back(std::move(event));
  }
  return std::pair{std::move(events), static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0))};
}

}  // namespace db
