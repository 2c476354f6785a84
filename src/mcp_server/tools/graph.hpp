#pragma once
// The knowledge-graph tools: agents read triples and entities page by page,
// ask for upkeep hints and suggestions, and create, merge and delete entities
// and relationships. Also the text forms of entities and triples that the
// profile tools reuse.
#include <string>

#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_query_knowledge_graph(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                       util::Json arguments);
ToolReply handle_browse_knowledge_graph(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                        util::Json arguments);
ToolReply handle_search_entities(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 util::Json arguments);
ToolReply handle_get_graph_health(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);
ToolReply handle_get_entity(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            util::Json arguments);
ToolReply handle_upsert_entity(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments);
ToolReply handle_delete_entity(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments);
ToolReply handle_add_relationship(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);
ToolReply handle_batch_add_relationships(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                         util::Json arguments);
ToolReply handle_delete_relationship(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                     util::Json arguments);
ToolReply handle_batch_upsert_entities(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                       util::Json arguments);
ToolReply handle_merge_entities(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                util::Json arguments);
ToolReply handle_suggest_entities(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  util::Json arguments);

// The entity's "metadata" as indented JSON, "{}" when it has none.
std::string metadata_text(const util::Json& entity);
// "Entity ID: ..\nType: ..\nDisplay Name: ..\nMetadata:\n<metadata text>".
std::string entity_to_json(const util::Json& entity);

}  // namespace mcp_server
