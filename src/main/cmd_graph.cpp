// The Knowledge Graph page and the Dashboard: the graph's entities, triples
// and health, the profile entity, the timeline and the user's daily log.
// The sizes are the commands' own; the UI sends none.
#include <fmt/format.h>

#include "db/graph/entity_queries.hpp"
#include "db/graph/graph_health.hpp"
#include "db/graph/relationships.hpp"
#include "db/graph/timeline.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace app {

using util::Json;

namespace {

constexpr std::int64_t kGraphRows = 5000;
constexpr std::int64_t kTimelineRows = 50;

}  // namespace

CommandResult cmd_get_entities(const Json&, const CommandContext& ctx) {
  return answer(db::get_entities(ctx.state->db_path(), kGraphRows));
}

CommandResult cmd_get_knowledge_graph_data(const Json&, const CommandContext& ctx) {
  auto page = db::browse_triples(ctx.state->db_path(), kGraphRows, 0);
  if (!page) return std::unexpected(db::fmt_db_error_redacted(page.error()));
  return Json(std::move(page->first));
}

CommandResult cmd_get_graph_health(const Json&, const CommandContext& ctx) {
  return answer(db::get_graph_health(ctx.state->db_path()));
}

CommandResult cmd_get_profile_summary(const Json&, const CommandContext& ctx) {
  auto profiles = db::get_entities_by_type(ctx.state->db_path(), "User_Profile");
  if (!profiles) {
    const std::string e = db::fmt_db_error_redacted(profiles.error());
    util::console::err("Profile fetch error: " + e);
    return std::unexpected("Profile fetch failed: " + e);
  }
  util::console::out(fmt::format("Retrieved {} profile entities", profiles->size()));
  // The store answers one marker object when there is no profile.
  return std::move(profiles->front());
}

CommandResult cmd_get_timeline_events(const Json&, const CommandContext& ctx) {
  auto page = db::list_timeline_events(ctx.state->db_path(), kTimelineRows, 0);
  if (!page) {
    const std::string e = db::fmt_db_error_redacted(page.error());
    util::console::err("Timeline fetch error: " + e);
    return std::unexpected("Timeline fetch failed: " + e);
  }
  util::console::out(fmt::format("Retrieved {} timeline events", page->first.size()));
  return Json(std::move(page->first));
}

CommandResult cmd_append_daily_log(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(text, args::text(a, "append_daily_log", "text"));
  auto added = db::add_timeline_event(ctx.state->db_path(), "Daily_Log", text, std::nullopt);
  if (!added) {
    const std::string e = db::fmt_db_error_redacted(added.error());
    util::console::err("Append log error: " + e);
    return std::unexpected("Append failed: " + e);
  }
  util::console::out("Daily log appended with ID " + added->event_id);
  return Json(fmt::format("Daily log appended: {} characters (ID: {})", util::char_count(text), added->event_id));
}

}  // namespace app
