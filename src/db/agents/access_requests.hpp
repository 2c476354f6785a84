#pragma once
// Access requests: a refused tool call (missing scope tier or fact domain)
// becomes one row per (agent, kind, target) that the user approves or denies.
// Repeated attempts only count; the desktop is told again about a pending
// request at most once per 30 minutes.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db::access_requests {

// Pending requests of all agents together: any process can invent agent
// names, so a new request beyond this is not recorded and no notice is shown.
inline constexpr std::int64_t kPendingLimit = 200;

struct RecordOutcome {
  std::int64_t pending = 0;  // pending requests of every agent after the change
  bool notify = false;       // the desktop should show a notice now
};

// Counts a refused attempt. kind is "scope" or "fact_domain".
DbResult<RecordOutcome> record_access_request(const std::string& db_path, const std::string& agent_id,
                                              const std::string& kind, const std::string& target,
                                              const std::string& tool);

// Pending requests, latest attempt first (AccessRequestObject form).
DbResult<std::vector<util::Json>> list_pending(const std::string& db_path);
DbResult<std::int64_t> count_pending(Connection& conn);

// Grants what the request asks for and marks it approved. Returns
// {"status":"approved","agent_id":..,"granted":..}.
DbResult<util::Json> approve_access_request(const std::string& db_path, const std::string& request_id,
                                            const std::optional<std::string>& domain);
DbResult<void> deny_access_request(const std::string& db_path, const std::string& request_id);

// Marks approved the agent's pending requests that what it holds now answers:
// a tier or fact domain the user granted from the agent's row settles the
// request that asked for it. Returns how many were settled.
DbResult<std::int64_t> settle_granted(const std::string& db_path, const std::string& agent_id);

// Removes every request of the agent; failures are dropped.
void delete_for_agent(const std::string& db_path, const std::string& agent_id);

}  // namespace db::access_requests
