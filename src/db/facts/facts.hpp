#pragma once
// The facts store's tables and shared helpers.
#include <string>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db::facts {

// Creates facts, fact_tombstones, their index and agent_fact_domains, and
// brings older facts tables up to date. Runs at every start.
DbResult<void> ensure_facts_schema(Connection& conn);

// The store's timestamp: current UTC time, three fraction digits, "Z".
std::string now_timestamp();

}  // namespace db::facts
