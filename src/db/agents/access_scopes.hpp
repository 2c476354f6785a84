#pragma once
// The agent registry: one access_scopes row per agent that ever called the
// connector (or that the user granted something), with the three scope tiers
// "profile", "communication" and "full_rw". A granted full_rw stands for every
// tier. Also the application-wide "an agent has connected" setting.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "util/hook_slot.hpp"
#include "util/json.hpp"

namespace db {

struct TouchedScope {
  util::Json row;  // the agent row object
  bool created = false;
};

// Records a call of the agent from `address`: creates its row (no tiers,
// auto_granted 0) on first contact, else refreshes last_seen_ip/at. Of the
// rows of agents that hold nothing and were never granted anything, only the
// access_requests::kPendingLimit most recently seen stay.
DbResult<TouchedScope> touch_access_scope(const std::string& db_path, const std::string& agent_id,
                                          const std::string& address);

// True when the agent holds `tier`; no row, or an unknown tier text, is false.
DbResult<bool> get_access_scopes(const std::string& db_path, const std::string& agent_id, const std::string& tier);

// Sets all three flags, creating the row when needed; returns the stored row.
DbResult<util::Json> upsert_access_scope(const std::string& db_path, const std::string& agent_id, bool profile,
                                         bool communication, bool full_rw);

// Reads one agent row object through a statement prepared from
// "SELECT <columns> FROM access_scopes WHERE agent_id = ?"; nothing when absent.
DbResult<std::optional<util::Json>> query_access_scope(Connection& conn, const std::string& agent_id);

// Every agent row, newest granted_at first, each with "fact_domains" and
// "token_protected".
DbResult<std::vector<util::Json>> list_agent_scopes(const std::string& db_path);

// Records the first agent session ever; later calls change nothing.
DbResult<void> mark_agent_connected(const std::string& db_path);
DbResult<bool> agent_ever_connected(const std::string& db_path);

}  // namespace db
