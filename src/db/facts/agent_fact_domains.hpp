#pragma once
// Per-agent fact-domain grants (table agent_fact_domains): the part the agent
// registry needs before the rest of the facts store exists.
#include <string>

#include "db/core/error.hpp"

namespace db::facts {

// Removes every grant of the agent.
DbResult<void> clear_agent_fact_domains(const std::string& db_path, const std::string& agent_id);

// Installs the registry's fact-domain lister. Until fact domains can be
// granted, it answers that no agent holds any, so the registry listing works.
void install_agent_fact_domains_lister();

}  // namespace db::facts
