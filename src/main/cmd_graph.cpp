// The Knowledge Graph page and the Dashboard: the graph's entities, triples
// and health, the profile entity, the timeline and the user's daily log.
// The sizes are the commands' own; the UI sends none.
#include <fmt/format.h>

#include "db/graph/entities.hpp"
#include "db/graph/entity_queries.hpp"
#include "db/graph/graph_edits.hpp"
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

// Renames or retypes an entity the page shows; the stored metadata stays. An
// unknown id is refused rather than created, since the page only edits.
CommandResult cmd_update_entity(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(entity_id, args::text(a, "update_entity", "entityId"));
  VELMORANT_ARG(entity_type, args::text(a, "update_entity", "entityType"));
  VELMORANT_ARG(display_name, args::text(a, "update_entity", "displayName"));
  const std::string name(util::trim(display_name));
  if (name.empty()) return std::unexpected("Display name cannot be empty");
  const std::string db_path = ctx.state->db_path();
  auto stored = db::get_entity(db_path, entity_id);
  if (!stored) return std::unexpected(db::fmt_db_error_redacted(stored.error()));
  if (!*stored) return std::unexpected(fmt::format("Entity '{}' not found", entity_id));
  return answer(db::upsert_entity(db_path, entity_id, entity_type, name, std::nullopt));
}

// Folds the source into the target; a missing entity or the same id twice is
// the store's {"status":"error"} answer, which the page shows.
CommandResult cmd_merge_entities(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(source_id, args::text(a, "merge_entities", "sourceId"));
  VELMORANT_ARG(target_id, args::text(a, "merge_entities", "targetId"));
  return answer(db::merge_entities(ctx.state->db_path(), source_id, target_id));
}

// A dry run answers what a deletion would remove, for the page's question.
CommandResult cmd_delete_entity(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(entity_id, args::text(a, "delete_entity", "entityId"));
  VELMORANT_ARG(dry_run, args::optional_flag(a, "delete_entity", "dryRun"));
  return answer(db::delete_entity(ctx.state->db_path(), entity_id, dry_run.value_or(false)));
}

CommandResult cmd_delete_relationship(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(triple_id, args::text(a, "delete_relationship", "tripleId"));
  return answer(db::delete_relationship(ctx.state->db_path(), std::nullopt, std::nullopt, std::nullopt, triple_id));
}

}  // namespace app
