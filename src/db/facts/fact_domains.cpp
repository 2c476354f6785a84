/*
 * Keeps each agent's granted fact domains in the agent_fact_domains table and answers whether a
 * list of grants admits a domain. Each database function opens its own connection and hands the
 * first failure back to the caller. domain_granted works on a list the caller has already loaded.
 * The refusal messages are built and read back here, so the refused domain can be recovered from
 * the text alone.
 */
#include "db/facts/fact_domains.hpp"

#include <algorithm>

#include "db/core/store_support.hpp"
#include "db/facts/fact_args.hpp"
#include "db/facts/facts.hpp"
#include "util/text.hpp"

namespace db::facts {

namespace {

// Shared by both message builders and by denied_fact_domain. The words that follow it are repeated
// as literals in the parser, so a change to the wording after the prefix must be made in both
// places.
constexpr std::string_view kDeniedPrefix = "Access denied: this agent has not been granted access to ";

DbResult<std::vector<std::string>> text_column(Connection& conn, std::string_view sql, const std::string* param) {
  auto stmt = VTRY(conn.prepare(sql));
  if (param) VTRY_VOID(stmt.bind(1, *param));
  std::vector<std::string> out;
  while (VTRY(stmt.step())) {
    // Values of another storage type are skipped rather than converted.
    if (stmt.column_type(0) == 3 /* SQLITE_TEXT */) out.push_back(stmt.column_text(0));
  }
  return out;
}

}  // namespace

DbResult<std::vector<std::string>> agent_fact_domains(const std::string& db_path, const std::string& agent_id) {
  auto conn = VTRY(open_db(db_path));
  return text_column(conn, "SELECT domain FROM agent_fact_domains WHERE agent_id = ? ORDER BY domain", &agent_id);
}

// Agents without a grant have no entry in the map. The query orders by domain across all agents,
// so each agent's list comes out ascending without a sort of its own.
DbResult<std::map<std::string, std::vector<std::string>>> list_agent_fact_domains(const std::string& db_path) {
  auto conn = VTRY(open_db(db_path));
  auto stmt = VTRY(conn.prepare("SELECT agent_id, domain FROM agent_fact_domains ORDER BY domain"));
  std::map<std::string, std::vector<std::string>> out;
  while (VTRY(stmt.step())) {
    if (stmt.column_type(0) != 3 || stmt.column_type(1) != 3) continue;
    out[stmt.column_text(0)].push_back(stmt.column_text(1));
  }
  return out;
}

// Every domain is checked before the database is opened, so one bad name fails the call and leaves
// the stored grants as they were.
DbResult<std::vector<std::string>> set_agent_fact_domains(const std::string& db_path, const std::string& agent_id,
                                                         const std::vector<std::string>& domains) {
  std::vector<std::string> normalised;
  for (const auto& d : domains) {
    const std::string_view trimmed = util::trim(d);
    std::string value;
    if (trimmed == "*") {
      value = "*";
    } else {
      // identifier_arg takes a JSON value, hence the wrapping. "*" goes round it because it is a
      // wildcard and not a domain name.
      const util::Json text = std::string(trimmed);
      value = VTRY(identifier_arg("domain", &text));
    }
    // Compared after normalising: " career" and "career" are stored once.
    if (std::find(normalised.begin(), normalised.end(), value) == normalised.end()) normalised.push_back(value);
  }
  // Matches the ORDER BY in agent_fact_domains, so the answer equals what a later read returns.
  std::sort(normalised.begin(), normalised.end());
  auto conn = VTRY(open_db(db_path));
  // The delete and the inserts commit together, so no reader sees the agent with half a list. An
  // empty list commits the delete alone and leaves the agent without grants.
  auto tx = VTRY(Transaction::begin(conn));
  auto del = VTRY(conn.prepare("DELETE FROM agent_fact_domains WHERE agent_id = ?"));
  VTRY_VOID(del.bind(1, agent_id));
  VTRY_VOID(del.run());
  auto ins = VTRY(conn.prepare("INSERT INTO agent_fact_domains (agent_id, domain) VALUES (?, ?)"));
  for (const auto& d : normalised) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    VTRY_VOID(ins.reset());
    VTRY_VOID(ins.bind_all(agent_id, d));
    VTRY_VOID(ins.run());
  }
  VTRY_VOID(tx.commit());
  return normalised;
}

DbResult<void> clear_agent_fact_domains(const std::string& db_path, const std::string& agent_id) {
  auto conn = VTRY(open_db(db_path));
  auto stmt = VTRY(conn.prepare("DELETE FROM agent_fact_domains WHERE agent_id = ?"));
  VTRY_VOID(stmt.bind(1, agent_id));
  return stmt.run();
}

DbResult<std::vector<std::string>> list_fact_domains(const std::string& db_path) {
  auto conn = VTRY(open_db(db_path));
  return text_column(conn, "SELECT DISTINCT domain FROM facts ORDER BY domain", nullptr);
}

bool domain_granted(const std::vector<std::string>& granted, std::string_view domain) {
  return std::any_of(granted.begin(), granted.end(), [&](const std::string& g) { return g == "*" || g == domain; });
}

// Searches for the prefix instead of requiring it at the start, so a message with other text in
// front is still recognised. For "the 'career' fact domain" it skips the five characters of "the
// '" and cuts at "' fact domain", which gives "career".
std::optional<std::string> denied_fact_domain(std::string_view message) {
  const auto at = message.find(kDeniedPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = message.substr(at + kDeniedPrefix.size());
  if (rest.size() >= 5 && rest.starts_with("the '")) {
    const std::string_view after = rest.substr(5);
    const auto end = after.find("' fact domain");
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(after.substr(0, end));
  }
  if (rest.size() >= 15 && rest.starts_with("any fact domain")) return std::string();
  return std::nullopt;
}

std::string access_denied_domain_message(std::string_view domain) {
  return std::string(kDeniedPrefix) + "the '" + std::string(domain) +
         "' fact domain. The user can approve it in the Velmorant app (a request is waiting there), or grant it "
         "under Agents -> Access -> Fact domains.";
}

std::string access_denied_any_domain_message() {
  return std::string(kDeniedPrefix) +
         "any fact domain. The user can approve access in the Velmorant app (a request is waiting there), or grant "
         "a domain under Agents -> Access -> Fact domains.";
}

}  // namespace db::facts
