#pragma once
// Agents never write confirmed facts: they propose them. A proposal is stored
// as "inferred" for the user's review, or answered as a duplicate of an
// identical fact of any status.
#include <optional>
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "db/facts/facts.hpp"
#include "util/json.hpp"

namespace db::facts {

inline constexpr std::size_t kMaxProposalsPerCall = 50;

// `allowed`: the proposer's granted domains; nothing means no domain test
// (the facts.md import).
DbResult<util::Json> propose_fact(const std::string& db_path, const util::Json& args, const std::string& proposer,
                                  const std::optional<std::vector<std::string>>& allowed);

DbResult<util::Json> propose_facts(const std::string& db_path, const std::vector<util::Json>& items,
                                   const std::string& proposer,
                                   const std::optional<std::vector<std::string>>& allowed);

// The first fact with the same domain, kind and statement comparison form.
std::optional<Fact> find_identical_fact(const std::vector<Fact>& facts, const std::string& domain,
                                        const std::string& kind, const std::string& comparison_form);

// The dispute group a new conflicting fact joins: the other fact's, or a new one.
std::string dispute_group_for(const Fact& disputed);

}  // namespace db::facts
