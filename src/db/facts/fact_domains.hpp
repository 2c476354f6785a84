#pragma once
// The fact domains granted to agents. "*" grants every domain; an empty list
// grants nothing. Lists are in ascending byte order.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"

namespace db::facts {

DbResult<std::vector<std::string>> agent_fact_domains(const std::string& db_path, const std::string& agent_id);
DbResult<std::map<std::string, std::vector<std::string>>> list_agent_fact_domains(const std::string& db_path);
// Replaces the agent's grants in one transaction; answers the stored list.
DbResult<std::vector<std::string>> set_agent_fact_domains(const std::string& db_path, const std::string& agent_id,
                                                         const std::vector<std::string>& domains);
DbResult<void> clear_agent_fact_domains(const std::string& db_path, const std::string& agent_id);
// Every distinct domain among the facts, rejected ones included.
DbResult<std::vector<std::string>> list_fact_domains(const std::string& db_path);

// Whether a grant list admits a domain.
bool domain_granted(const std::vector<std::string>& granted, std::string_view domain);

// The domain an access-denied message names: the domain, "" for "any fact
// domain", nothing for any other message.
std::optional<std::string> denied_fact_domain(std::string_view message);

// The two refusal texts the fact tools answer and denied_fact_domain reads.
std::string access_denied_domain_message(std::string_view domain);
std::string access_denied_any_domain_message();

}  // namespace db::facts
