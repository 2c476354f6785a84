/*
 * Deletes an agent's rows from one table after another. The two direct deletes share one
 * connection and one helper, while the access requests and the fact domains go through their own
 * stores, which receive the path instead of the connection.
 */
#include "db/agents/agent_removal.hpp"

#include "db/agents/access_requests.hpp"
#include "db/core/store_support.hpp"
#include "db/facts/fact_domains.hpp"
#include "util/expected.hpp"

namespace db {

DbResult<void> delete_agent_scope(const std::string& db_path, const std::string& agent_id) {
  auto conn = VTRY(open_store(db_path));
  auto delete_rows = [&](std::string_view sql) -> DbResult<void> {
    auto stmt = VTRY(conn.prepare(sql));
    VTRY_VOID(stmt.bind(1, agent_id));
    return stmt.run();
  };
  VTRY_VOID(delete_rows("DELETE FROM access_scopes WHERE agent_id = ?"));
  access_requests::delete_for_agent(db_path, agent_id);
  VTRY_VOID(delete_rows("DELETE FROM agent_tokens WHERE agent_id = ?"));
  return facts::clear_agent_fact_domains(db_path, agent_id);
}

}  // namespace db
