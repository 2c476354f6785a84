#pragma once
// The six prompts the connector offers: the system's working methods in words
// (fill in the profile, gather context, tidy the graph, seed facts, write
// documents from confirmed facts only).
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace mcp_server {

// The prompts/list entries in catalogue order.
util::Json prompt_catalogue();

// The prebuilt text when given; else the fixed text of graph_maintenance,
// personal_context_briefing or onboard_user_profile; else nothing.
std::optional<std::string> prompt_text(const std::optional<std::string>& prebuilt, std::string_view name);

std::string seed_facts_guidance(const std::optional<std::string>& domain);
std::string build_fact_document_prompt(const std::optional<std::string>& document_type,
                                       const std::optional<std::string>& domain,
                                       const std::optional<std::string>& target);

}  // namespace mcp_server
