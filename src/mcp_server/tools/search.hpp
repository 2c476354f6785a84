#pragma once
// The search_memory tool: hybrid chunk search over the current database, one
// page of hits with each chunk's place in its document, as JSON or as text.
#include <string>
#include <unordered_map>
#include <vector>

#include "db/files/chunks.hpp"
#include "db/search/search_filters.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tool_results.hpp"
#include "util/json.hpp"

namespace mcp_server {

ToolReply handle_search_memory(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments);

// The search's list without its notice entries (those with a "message" key).
std::vector<util::Json> drop_message_fields(std::vector<util::Json> entries);
std::vector<std::string> json_chunk_id_array(const std::vector<util::Json>& hits);

using ChunkLocations = std::unordered_map<std::string, db::ChunkLocation>;

util::Json search_hit_to_json(const util::Json& hit, std::uint64_t rank, std::uint64_t total,
                              const ChunkLocations& locations);
util::Json search_memory_body(const std::string& query, std::uint64_t total, std::uint64_t offset, std::uint64_t limit,
                              const db::SearchFilters& filters, const std::vector<util::Json>& page,
                              const ChunkLocations& locations);
// The readable form: header and one block per hit.
std::string search_memory_text(const std::string& query, std::uint64_t total, std::uint64_t offset,
                               const std::vector<util::Json>& page, const ChunkLocations& locations);

}  // namespace mcp_server
