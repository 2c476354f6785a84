/*
 * Reads and changes the user's profile entity and keeps its vault file in step with the database.
 * An update goes to the database first; the file, the activity log and the change event follow
 * only if that succeeded. The file is secondary: failing to write it leaves a warning and does not
 * turn the call into an error. The summary tool only reads, and shares its metadata formatting
 * with the graph tools.
 */
#include "mcp_server/tools/profile.hpp"

#include <optional>

#include <fmt/format.h>

#include "db/graph/entities.hpp"
#include "db/graph/entity_queries.hpp"
#include "db/graph/profile.hpp"
#include "db/graph/relationships.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/tools/graph.hpp"
#include "mirrors/profile.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace mcp_server {

using util::Json;

namespace {

// Callers come here with an entity the database already holds, so a failed write is only warned
// about and nothing is undone.
void write_profile(const McpServerState& state, const Json& entity) {
  if (auto written = mirrors::write_profile_file(state.active_vault_root(), entity); !written)
    util::console::err("Warning: failed to refresh profile vault file: " + written.error());
}

}  // namespace

// Tells two cases apart: a failed read leaves a warning, while a read that finds no profile entity
// returns silently and leaves the file as it is.
void refresh_profile_file(const McpServerState& state) {
  auto profile = db::get_entity(state.active_db_path(), db::kProfileEntityId);
  if (!profile) {
    util::console::err("Warning: failed to reload profile entity for vault file refresh: " +
                       db::fmt_db_error_redacted(profile.error()));
    return;
  }
  if (*profile) write_profile(state, **profile);
}

ToolReply handle_update_profile(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                Json arguments) {
  const auto display_name = string_member(arguments, "display_name");
  std::optional<Json> metadata;
  // Copied into an optional so that "not given" stays distinct from an empty object; the update
  // receives both values as optionals.
  if (const Json* given = json_member(arguments, "metadata")) metadata = *given;
  // Refused before the ToolCall is built and before the database is touched, so a call with
  // neither argument changes nothing.
  if (!display_name && !metadata) return protocol_error(-32602, "Provide at least one of 'display_name' or 'metadata'");
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "update_profile",
                      fmt::format("display_name={}, metadata={}", util::debug_text(display_name), metadata.has_value()),
                      "Agent updated profile"};
  auto updated = db::update_profile_entity(state.active_db_path(), display_name, metadata);
  if (!updated) return call.fail("Failed to update profile: ", updated.error());
  write_profile(state, *updated);
  call.log("Success: profile updated");
  emit_vault_data_changed(state, {"entities", "graph"}, "update_profile", "Profile updated by agent");
  // The text must be finished before the entity is moved into the structured result on the next
  // line.
  std::string text = "Profile updated successfully.\n\n" + entity_to_json(*updated);
  return tool_result(std::move(text), std::move(*updated));
}

// Answers with the first usable entity of type "User_Profile" and ignores later ones. Finding none
// is a normal result with an empty object, not an error.
ToolReply handle_fetch_profile_summary(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                       Json /*arguments*/) {
  const ToolCall call{state, agent, client_ip, "fetch_profile_summary", "{}", "Agent fetched default profile summary"};
  auto profiles = db::get_entities_by_type(state.active_db_path(), "User_Profile");
  if (!profiles) return call.fail("Database fetch error: ", profiles.error());
  for (auto& profile : *profiles) {
    // An entry with this status stands for "nothing found" and is no profile. Skipping it lets a
    // list holding nothing else reach the "No profile entity found." reply.
    if (string_member(profile, "status") == "empty_result") continue;
    auto name = string_member(profile, "display_name");
    const std::string shown = name ? *name : "Unknown";
    call.log(fmt::format("Returned: profile summary for '{}'", shown));
    std::string text = fmt::format("Profile: {}\nPersona Anchors / Details:\n{}", shown, metadata_text(profile));
    return tool_result(std::move(text), std::move(profile));
  }
  call.log("Returned: no profile found");
  return tool_result("No profile entity found.", Json::object());
}

}  // namespace mcp_server
