/*
 * Serves the knowledge-graph tools by translating JSON arguments into calls on the graph store and
 * its results into replies. A handler rejects missing required arguments first, then sets up a
 * ToolCall with the agent, tool name and argument summary, which later writes the activity entry
 * or the failure reply. After the store call it builds the readable text and the log line, sends a
 * change notice if the graph was edited, and last moves the store's JSON into the reply. That
 * order matters, because the text, counts and status are read from the JSON that the final step
 * gives away. The handlers keep no state of their own and work on whichever database is active
 * when they run.
 */
#include "mcp_server/tools/graph.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "db/graph/entities.hpp"
#include "db/graph/entity_queries.hpp"
#include "db/graph/entity_suggestions.hpp"
#include "db/graph/graph_edits.hpp"
#include "db/graph/graph_health.hpp"
#include "db/graph/profile.hpp"
#include "db/graph/relationships.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/tools/profile.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace mcp_server {

using util::Json;

namespace {

// A member that is a JSON text, else `fallback`.
std::string text_or(const Json& obj, std::string_view key, std::string_view fallback) {
  auto text = string_member(obj, key);
  return text ? *text : std::string(fallback);
}

// A non-empty JSON text argument.
std::optional<std::string> required_text(const Json& args, std::string_view key) {
  // An empty text counts as missing, so handlers that use this turn down "" the same way as an
  // absent argument.
  auto text = string_member(args, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The separator goes between items only: two triples joined with "\n" give one line break and no
// trailing one. `render` is a plain function pointer, so a lambda with captures does not fit.
std::string joined(const std::vector<Json>& items, std::string (*render)(const Json&), std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += render(items[i]);
  }
  return out;
}

// A JSON array argument with at least one element.
const Json* non_empty_array(const Json& args, std::string_view key) {
  // The pointer leads into `args`, so it is valid only while the caller keeps that JSON alive and
  // unchanged.
  const Json* items = json_member(args, key);
  return items && items->is_array() && !items->empty() ? items : nullptr;
}

// A result with no "errors" array counts as zero errors, so the log line can be built without
// checking the shape first.
std::size_t error_count(const Json& result) {
  const Json* errors = json_member(result, "errors");
  return errors && errors->is_array() ? errors->size() : 0;
}

}  // namespace

// An entity without metadata prints as an empty object, which keeps the "Metadata:" block of
// entity_to_json from ending in nothing.
std::string metadata_text(const Json& entity) {
  const Json* metadata = json_member(entity, "metadata");
  return metadata ? util::dump_json(*metadata, 2) : "{}";
}

// Fields that are missing or not text print as "unknown" instead of failing, so an incomplete
// entity can still be shown. Lookup, search and upsert share this layout.
std::string entity_to_json(const Json& entity) {
  return fmt::format("Entity ID: {}\nType: {}\nDisplay Name: {}\nMetadata:\n{}",
                     text_or(entity, "entity_id", "unknown"), text_or(entity, "entity_type", "unknown"),
                     text_or(entity, "display_name", "unknown"), metadata_text(entity));
}

namespace {

// "subject ─── PREDICATE ───▶ object (confidence: 90%)".
std::string triple_line(const Json& triple) {
  // Stays "?" when the triple has no numeric score, which keeps an unknown confidence distinct
  // from "0%".
  std::string confidence = "?";
  // A score of 0.9 prints as "90%". On exact halves, 0.125 becomes 12.5 and prints as "12%", while
  // 0.375 becomes 37.5 and prints as "38%".
  if (const Json* score = json_member(triple, "confidence_score"); score && score->is_number()) {
    // Exact halves go to the even neighbour (the default rounding mode).
    confidence = fmt::format("{:.0f}%", std::nearbyint(score->get<double>() * 100.0));
  }
  return fmt::format("{} ─── {} ───▶ {} (confidence: {})", text_or(triple, "subject_id", "?"),
                     text_or(triple, "predicate", "?"), text_or(triple, "object_id", "?"), confidence);
}

}  // namespace

ToolReply handle_query_knowledge_graph(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                       Json arguments) {
  const std::uint64_t limit = limit_arg(arguments, 50, 200);
  const std::uint64_t offset = offset_arg(arguments);
  // The six filters are optional, and one that is absent or not text is passed on as unset. A call
  // with no filters is not rejected here. The initialisers are positional, so their order must
  // match the fields of KnowledgeGraphQuery.
  const db::KnowledgeGraphQuery query{string_member(arguments, "subject"),
                                      string_member(arguments, "predicate"),
                                      string_member(arguments, "object"),
                                      string_member(arguments, "subject_contains"),
                                      string_member(arguments, "predicate_contains"),
                                      string_member(arguments, "object_contains")};
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "query_knowledge_graph",
                      db::to_string(query),
                      "Agent queried Knowledge Graph with filters"};
  auto page = db::query_triples(state.active_db_path(), query, static_cast<std::int64_t>(limit),
                                static_cast<std::int64_t>(offset));
  if (!page) return call.fail("Knowledge graph query failed: ", page.error());
  // These names refer into `page`, not to copies, so moving `triples` below empties the page
  // itself.
  auto& [triples, total] = *page;
  std::string text = triples.empty() ? "No matching relationship paths found in graph."
                                     : "Knowledge Graph Matches:\n" + joined(triples, triple_line, "\n");
  // The paging line is added for an empty page too, where `total` can still be above zero because
  // the offset lies past the last match.
  text += paging_line(offset, triples.size(), total);
  call.log(fmt::format("Returned: {} of {} relationship linkages", triples.size(), total));
  // Has to stay last: it moves the triples out, and the text, the paging line and the log entry
  // read their contents or their size.
  return tool_result(std::move(text), page_json("triples", std::move(triples), total, offset, limit));
}

ToolReply handle_browse_knowledge_graph(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                        Json arguments) {
  const std::uint64_t limit = limit_arg(arguments, 50, 200);
  const std::uint64_t offset = offset_arg(arguments);
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "browse_knowledge_graph",
                      fmt::format("limit={}, offset={}", limit, offset),
                      "Agent browsed knowledge graph"};
  auto page =
      db::browse_triples(state.active_db_path(), static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset));
  if (!page) return call.fail("Failed to browse knowledge graph: ", page.error());
  auto& [triples, total] = *page;
  // The heading gives the page size against the whole, for example "(50 shown of 320)", so an
  // agent can see that more triples remain.
  std::string text = triples.empty()
                         ? "Knowledge graph is empty — no relationship triples found."
                         : fmt::format("Knowledge graph triples ({} shown of {}):\n\n", triples.size(), total) +
                               joined(triples, triple_line, "\n");
  text += paging_line(offset, triples.size(), total);
  call.log(fmt::format("Returned: {} of {} relationship triples", triples.size(), total));
  // Uses the same "triples" key and paging fields as the filtered query, so a client can read both
  // replies with the same code.
  return tool_result(std::move(text), page_json("triples", std::move(triples), total, offset, limit));
}

ToolReply handle_search_entities(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 Json arguments) {
  const auto name = required_text(arguments, "name");
  // -32602 is the JSON-RPC code for invalid parameters. The check comes before the ToolCall is set
  // up, so this refusal is returned without an activity entry from this handler; the other
  // argument checks below follow the same pattern.
  if (!name) return protocol_error(-32602, "Missing 'name' parameter");
  const std::uint64_t limit = limit_arg(arguments, 20, 100);
  const std::uint64_t offset = offset_arg(arguments);
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "search_entities",
                      fmt::format("name='{}', limit={}, offset={}", *name, limit, offset),
                      fmt::format("Agent searched entities for '{}'", *name)};
  auto page = db::search_entities(state.active_db_path(), *name, static_cast<std::int64_t>(limit),
                                  static_cast<std::int64_t>(offset));
  if (!page) return call.fail("Entity search failed: ", page.error());
  auto& [entities, total] = *page;
  // Each entity spans several lines, so a "---" rule separates them where triples need only a line
  // break. The empty case repeats the searched name, which helps an agent spot a typing error.
  std::string text = entities.empty()
                         ? fmt::format("No entities found matching name '{}'.", *name)
                         : fmt::format("Entities matching '{}' ({} shown of {}):\n\n", *name, entities.size(), total) +
                               joined(entities, entity_to_json, "\n\n---\n\n");
  text += paging_line(offset, entities.size(), total);
  call.log(fmt::format("Returned: {} of {} entities", entities.size(), total));
  return tool_result(std::move(text), page_json("entities", std::move(entities), total, offset, limit));
}

ToolReply handle_get_graph_health(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  Json /*arguments*/) {
  const ToolCall call{state, agent, client_ip, "get_graph_health", "", "Agent requested knowledge-graph health report"};
  auto report = db::get_graph_health(state.active_db_path());
  if (!report) return call.fail("Failed to get graph health: ", report.error());
  // Captures `report` by reference and reads the live JSON on every call, so it must not be used
  // once the report has been moved into the reply.
  const auto n = [&](std::string_view key) { return count_member(*report, key); };
  std::string text = fmt::format(
      "Knowledge Graph Health\nTotal entities (including Data_Source file stubs): {}\nTotal entities excluding file "
      "stubs: {}\nTotal relationships: {}\nOrphan entities (no relationships): {}\nPossible duplicate entity "
      "clusters: {}\nPredicate spelling variance clusters: {}\nEntities with thin/empty metadata: {}\n\nDuplicate "
      "clusters can be reviewed and resolved with merge_entities. Orphans and thin-metadata entities are candidates "
      "for add_relationship / upsert_entity follow-up, not necessarily errors.",
      n("total_entities"), n("total_entities_excluding_stubs"), n("total_relationships"), n("orphan_entity_count"),
      n("possible_duplicate_cluster_count"), n("predicate_variance_count"), n("thin_metadata_count"));
  // The log carries the counts but leaves out the relationship total and the advice, which appear
  // only in the reply text.
  call.log(fmt::format(
      "Returned: entities={} (excluding_stubs={}) orphans={} dup_clusters={} predicate_variance={} thin_metadata={}",
      n("total_entities"), n("total_entities_excluding_stubs"), n("orphan_entity_count"),
      n("possible_duplicate_cluster_count"), n("predicate_variance_count"), n("thin_metadata_count")));
  return tool_result(std::move(text), std::move(*report));
}

ToolReply handle_get_entity(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            Json arguments) {
  const auto entity_id = required_text(arguments, "entity_id");
  if (!entity_id) return protocol_error(-32602, "Missing 'entity_id' parameter");
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "get_entity",
                      fmt::format("entity_id='{}'", *entity_id),
                      fmt::format("Agent fetched entity '{}'", *entity_id)};
  // The result has two layers: the outer one fails on a store error, and the inner one is empty
  // when the id is unknown. They need separate checks before the entity itself can be read.
  auto found = db::get_entity(state.active_db_path(), *entity_id);
  if (!found) return call.fail("Entity lookup failed: ", found.error());
  if (!*found) {
    call.log("Returned: 0 entities");
    // An unknown id is a normal answer, not a failure. The body repeats the id and sets "found" to
    // false, so a client can branch on that key without parsing the text.
    Json body = Json::object();
    body["entity_id"] = *entity_id;
    body["found"] = false;
    return tool_result(fmt::format("No entity found with id '{}'.", *entity_id), std::move(body));
  }
  Json entity = std::move(**found);
  // Sets the counterpart of the false flag above. The guard is there because only a JSON object
  // can take a named key.
  if (entity.is_object()) entity["found"] = true;
  call.log(fmt::format("Returned: entity '{}'", *entity_id));
  // The text is built in its own statement because the next line moves `entity`; doing both in one
  // argument list would leave their order open.
  std::string text = entity_to_json(entity);
  return tool_result(std::move(text), std::move(entity));
}

ToolReply handle_upsert_entity(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               Json arguments) {
  const auto entity_id = required_text(arguments, "entity_id");
  const auto entity_type = required_text(arguments, "entity_type");
  const auto display_name = required_text(arguments, "display_name");
  if (!entity_id || !entity_type || !display_name)
    return protocol_error(-32602, "Missing 'entity_id', 'entity_type', or 'display_name'");
  const Json* given = json_member(arguments, "metadata");
  // Works on a copy, so the stamps below do not alter `arguments`.
  Json metadata = given ? *given : Json::object();
  // A "source" given by the agent is kept, while "updated_at" is overwritten on each call. So
  // {"source":"import"} keeps "import", and {} gains "mcp_agent". Metadata that is not an object
  // is handed to the store as it came.
  if (metadata.is_object()) {
    if (!metadata.contains("source")) metadata["source"] = "mcp_agent";
    metadata["updated_at"] = util::now_rfc3339_local();
  }
  const ToolCall call{
      state,
      agent,
      client_ip,
      "upsert_entity",
      fmt::format("entity_id='{}', entity_type='{}', display_name='{}'", *entity_id, *entity_type, *display_name),
      fmt::format("Agent upserted entity '{}'", *entity_id)};
  auto stored = db::upsert_entity(state.active_db_path(), *entity_id, *entity_type, *display_name, metadata);
  if (!stored) return call.fail("Failed to upsert entity: ", stored.error());
  call.log(fmt::format("Success: upserted entity '{}'", *entity_id));
  // Sent only after the store accepted the write, so listeners that reload on this notice find the
  // new entity. It names both "entities" and "graph" because an entity shows up in either view.
  emit_vault_data_changed(state, {"entities", "graph"}, "upsert_entity",
                          fmt::format("Agent upserted {} '{}'", *entity_type, *display_name));
  std::string text = "Entity upserted successfully.\n\n" + entity_to_json(*stored);
  // `stored` is moved here, after entity_to_json has already read it for the text.
  return tool_result(std::move(text), std::move(*stored));
}

ToolReply handle_delete_entity(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               Json arguments) {
  const auto entity_id = required_text(arguments, "entity_id");
  if (!entity_id) return protocol_error(-32602, "Missing 'entity_id' parameter");
  const Json* flag = json_member(arguments, "dry_run");
  // Only the JSON value true asks for a preview. A missing flag, the text "true" or the number 1
  // counts as false, and the store is then told to delete for real.
  const bool dry_run = flag && flag->is_boolean() && flag->get<bool>();
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "delete_entity",
                      fmt::format("entity_id='{}', dry_run={}", *entity_id, dry_run),
                      (dry_run ? "Agent previewed deleting entity '" : "Agent deleted entity '") + *entity_id + "'"};
  // Preview and deletion go through the same store call, so both return the same kind of report;
  // the status in it, not the flag, selects the wording below.
  auto report = db::delete_entity(state.active_db_path(), *entity_id, dry_run);
  if (!report) return call.fail(fmt::format("Failed to delete entity '{}': ", *entity_id), report.error());
  const std::string status = text_or(*report, "status", "unknown");
  const std::string type = text_or(*report, "entity_type", "unknown");
  // Falls back to the id, so the sentence still names the entity when the report has no display
  // name.
  const std::string name = text_or(*report, "display_name", *entity_id);
  const std::uint64_t relationships = count_member(*report, "relationships_removed");
  const std::uint64_t embeddings = count_member(*report, "embeddings_removed");
  std::string text;
  if (status == "deleted") {
    text = fmt::format(
        "Deleted entity '{}' (type: {}, display name: '{}') and cascade-removed {} relationship(s) and "
        "{} embedding(s).",
        *entity_id, type, name, relationships, embeddings);
  } else if (status == "would_delete") {
    text = fmt::format(
        "Dry run: deleting entity '{}' (type: {}, display name: '{}') would cascade-remove {} "
        "relationship(s) and {} embedding(s) (search chunks). Nothing was deleted.",
        *entity_id, type, name, relationships, embeddings);
  } else {
    text = fmt::format("Entity '{}' not found.", *entity_id);
  }
  // The verb follows the flag while the status comes from the report, so a preview of three
  // relationships and two embeddings logs "Status: would_delete (would remove 3 relationships, 2
  // embeddings)".
  call.log(fmt::format("Status: {} ({} {} relationships, {} embeddings)", status, dry_run ? "would remove" : "removed",
                       relationships, embeddings));
  // A preview or an unknown id changes nothing, so no notice is sent and listeners are spared a
  // reload.
  if (status == "deleted")
    emit_vault_data_changed(state, {"entities", "graph"}, "delete_entity",
                            fmt::format("Agent deleted entity '{}'", *entity_id));
  return tool_result(std::move(text), std::move(*report));
}

ToolReply handle_add_relationship(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  Json arguments) {
  const auto subject = required_text(arguments, "subject");
  const auto predicate = required_text(arguments, "predicate");
  const auto object = required_text(arguments, "object");
  if (!subject || !predicate || !object) return protocol_error(-32602, "Missing 'subject', 'predicate', or 'object'");
  // Stays unset when no number is given, which lets the store tell "not stated" from a stated 0.
  // The range is not checked here.
  std::optional<double> confidence;
  if (const Json* c = json_member(arguments, "confidence"); c && c->is_number()) confidence = c->get<double>();
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "add_relationship",
                      fmt::format("subject='{}', predicate='{}', object='{}'", *subject, *predicate, *object),
                      fmt::format("Agent added graph relationship {} → {}", *subject, *object)};
  auto triple = db::add_relationship(state.active_db_path(), *subject, *predicate, *object, confidence);
  if (!triple) return call.fail("Failed to add relationship: ", triple.error());
  // Prefers the ids and predicate in the returned triple, so the reply shows what was stored if
  // that differs from the input. The agent's own values fill in for fields that are missing.
  const std::string line =
      fmt::format("{} → {} → {}", text_or(*triple, "subject_id", *subject), text_or(*triple, "predicate", *predicate),
                  text_or(*triple, "object_id", *object));
  call.log("Success: " + line);
  emit_vault_data_changed(state, {"graph"}, "add_relationship", fmt::format("Agent linked {} → {}", *subject, *object));
  return tool_result("Relationship added successfully.\n" + line, std::move(*triple));
}

ToolReply handle_batch_add_relationships(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                         Json arguments) {
  const Json* items = non_empty_array(arguments, "relationships");
  if (!items) return protocol_error(-32602, "Missing or empty 'relationships' array");
  // Built once, because the activity entry and the change notice carry the same sentence.
  const std::string message = fmt::format("Agent batch added {} relationships", items->size());
  const ToolCall call{
      state,  agent, client_ip, "batch_add_relationships", fmt::format("relationships_count={}", items->size()),
      message};
  // The store receives its own vector of copies, so `items` and `arguments` stay intact after the
  // call.
  auto result = db::batch_add_relationships(state.active_db_path(), std::vector<Json>(items->begin(), items->end()));
  if (!result) return call.fail("Failed to batch add relationships: ", result.error());
  // Single items can fail inside a result that succeeded as a whole, so both counts are logged:
  // ten items with two bad ones could read "8 created, 2 errors". The reply passes the store's
  // JSON on with the details.
  call.log(fmt::format("Success: {} created, {} errors", count_member(*result, "created"), error_count(*result)));
  emit_vault_data_changed(state, {"graph"}, "batch_add_relationships", message);
  return tool_success(std::move(*result));
}

ToolReply handle_delete_relationship(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                     Json arguments) {
  const auto triple_id = string_member(arguments, "triple_id");
  const auto subject = string_member(arguments, "subject");
  const auto predicate = string_member(arguments, "predicate");
  const auto object = string_member(arguments, "object");
  // Either the id alone or the complete trio identifies a triple; a subject and predicate without
  // an object are refused, since they could match several. When both forms are given, the handler
  // passes all four values on and leaves the choice to the store.
  if (!triple_id && !(subject && predicate && object))
    return protocol_error(-32602, "Must provide either 'triple_id' OR all of 'subject', 'predicate', 'object'");
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "delete_relationship",
                      fmt::format("triple_id={} subject={} predicate={} object={}", util::debug_text(triple_id),
                                  util::debug_text(subject), util::debug_text(predicate), util::debug_text(object)),
                      "Agent deleted a knowledge graph relationship"};
  auto result = db::delete_relationship(state.active_db_path(), subject, predicate, object, triple_id);
  if (!result) return call.fail("Failed to delete relationship: ", result.error());
  const std::string status = text_or(*result, "status", "unknown");
  // The default covers every status other than "deleted", so a miss is answered as a normal
  // result.
  std::string text = "Relationship not found.";
  if (status == "deleted") {
    // Names the triple by id if the result holds one, else by its three parts, with "?" for a part
    // that is missing.
    auto deleted_id = string_member(*result, "triple_id");
    text = deleted_id ? fmt::format("Deleted relationship triple '{}'.", *deleted_id)
                      : fmt::format("Deleted relationship: {} → {} → {}", text_or(*result, "subject", "?"),
                                    text_or(*result, "predicate", "?"), text_or(*result, "object", "?"));
  }
  call.log("Status: " + status);
  if (status == "deleted")
    emit_vault_data_changed(state, {"graph"}, "delete_relationship", "Agent deleted a relationship triple");
  return tool_result(std::move(text), std::move(*result));
}

ToolReply handle_batch_upsert_entities(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                       Json arguments) {
  const Json* items = non_empty_array(arguments, "entities");
  if (!items) return protocol_error(-32602, "Missing or empty 'entities' array");
  bool touches_profile = false;
  // Checks whether the batch includes the profile entity, which also has a file to keep in step.
  // An item without a textual entity_id yields an empty optional, which compares unequal and
  // leaves the flag as it was.
  for (const auto& item : *items) touches_profile |= string_member(item, "entity_id") == db::kProfileEntityId;
  const std::string message = fmt::format("Agent batch upserted {} entities", items->size());
  const ToolCall call{
      state, agent, client_ip, "batch_upsert_entities", fmt::format("entities_count={}", items->size()), message};
  auto result = db::batch_upsert_entities(state.active_db_path(), std::vector<Json>(items->begin(), items->end()));
  // Runs only after a successful batch, so the file is refreshed from data already written. The
  // flag comes from the request, so the refresh also happens if the profile item itself ended up
  // among the errors.
  if (result && touches_profile) refresh_profile_file(state);
  if (!result) return call.fail("Failed to batch upsert entities: ", result.error());
  call.log(fmt::format("Success: {} created, {} updated, {} errors", count_member(*result, "created"),
                       count_member(*result, "updated"), error_count(*result)));
  emit_vault_data_changed(state, {"entities", "graph"}, "batch_upsert_entities", message);
  return tool_success(std::move(*result));
}

ToolReply handle_merge_entities(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                Json arguments) {
  // Direction matters: the source is the entity that disappears, and the target is the one that
  // stays and takes over its relationships. Swapping them removes the wrong entity.
  const auto source = required_text(arguments, "source_entity_id");
  const auto target = required_text(arguments, "target_entity_id");
  if (!source || !target) return protocol_error(-32602, "Missing 'source_entity_id' or 'target_entity_id' parameter");
  const std::string message = fmt::format("Agent merged '{}' into '{}'", *source, *target);
  const ToolCall call{
      state, agent, client_ip, "merge_entities", fmt::format("source='{}' target='{}'", *source, *target), message};
  auto result = db::merge_entities(state.active_db_path(), *source, *target);
  if (!result) return call.fail("Failed to merge entities: ", result.error());
  const std::string status = text_or(*result, "status", "unknown");
  // A merge the store declines is not a call failure. The reply then carries the store's own
  // message, or "Merge failed." if it gave none, along with the full JSON.
  std::string text = status == "merged"
                         ? fmt::format(
                               "Merged entity '{}' into '{}', migrating {} relationship(s). Source entity "
                               "deleted.",
                               *source, *target, count_member(*result, "relationships_migrated"))
                         : text_or(*result, "message", "Merge failed.");
  call.log("Status: " + status);
  // Uses the status rather than mere success of the call, because a declined merge leaves nothing
  // for listeners to reload.
  if (status == "merged") emit_vault_data_changed(state, {"entities", "graph"}, "merge_entities", message);
  return tool_result(std::move(text), std::move(*result));
}

ToolReply handle_suggest_entities(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  Json arguments) {
  const auto filename = required_text(arguments, "filename");
  if (!filename) return protocol_error(-32602, "Missing 'filename' parameter");
  // Left unset when no number is given, so the store can apply its own threshold instead of one
  // fixed here.
  std::optional<double> min_confidence;
  if (const Json* m = json_member(arguments, "min_confidence"); m && m->is_number()) min_confidence = m->get<double>();
  // Separates two cases: unset means no type list was given, while an empty list means an array
  // was given without a single text in it. Entries of other kinds are dropped, so ["Person", 5]
  // becomes ["Person"].
  std::optional<std::vector<std::string>> types;
  if (const Json* t = json_member(arguments, "types"); t && t->is_array()) {
    types.emplace();
    for (const auto& type : *t)
      if (type.is_string()) types->push_back(type.get<std::string>());
  }
  const ToolCall call{state,
                      agent,
                      client_ip,
                      "suggest_entities",
                      fmt::format("filename='{}'", *filename),
                      fmt::format("Agent requested entity suggestions for '{}'", *filename)};
  auto result = db::suggest_entities_for_file(state.active_db_path(), *filename, min_confidence, types);
  if (!result) return call.fail("Failed to suggest entities: ", result.error());
  // This pointer leads into `result`, so the candidates are counted here, before the JSON is moved
  // into the reply.
  const Json* candidates = json_member(*result, "candidates");
  const std::size_t found = candidates && candidates->is_array() ? candidates->size() : 0;
  // Finding no candidates still counts as success, with its own wording in the log. Nothing is
  // announced to listeners, as the handler only returns suggestions and leaves adding them to a
  // later call.
  call.log(found ? fmt::format("Success: Found {} entity candidates in '{}'", found, *filename)
                 : fmt::format("Success: No entity candidates found in '{}'", *filename));
  return tool_success(std::move(*result));
}

}  // namespace mcp_server
