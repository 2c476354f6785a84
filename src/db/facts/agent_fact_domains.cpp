/*
 * Deletes an agent's rows from the grants table with a bound statement, and hands the registry a
 * lister that ignores its argument and returns an empty map.
 */
#include "db/facts/agent_fact_domains.hpp"

#include "db/agents/access_scopes.hpp"
#include "db/core/store_support.hpp"
#include "util/expected.hpp"

namespace db::facts {

DbResult<void> clear_agent_fact_domains(const std::string& db_path, const std::string& agent_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(as_query(conn.prepare("DELETE FROM agent_fact_domains WHERE agent_id = ?")));
  VTRY_VOID(as_query(stmt.bind(1, agent_id)));
  // An agent without grants matches no row, which is not an error.
  return as_query(stmt.run());
}

void install_agent_fact_domains_lister() {
  db::install_agent_fact_domains_lister([](const std::string&) -> DbResult<std::map<std::string, std::vector<std::string>>> {
    return std::map<std::string, std::vector<std::string>>{};
  });
}

}  // namespace db::facts
