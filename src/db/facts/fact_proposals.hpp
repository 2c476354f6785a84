#pragma once
// Agents never write confirmed facts: they propose them. A proposal is stored
// as "inferred" for the user's review, or answered as a duplicate of an
// identical fact of any status.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/core/error.hpp"
#include "db/facts/facts.hpp"
#include "util/json.hpp"

namespace db::facts {

// Every stored fact (rejected ones included) by its domain, kind and
// statement comparison form, read once: a caller that proposes many facts
// (the facts.md import) checks each against it instead of reading every fact
// again, which would make an import quadratic in the facts stored.
class IdenticalIndex {
 public:
  static DbResult<IdenticalIndex> load(const std::string& db_path);
  static std::string key(std::string_view domain, std::string_view kind, std::string_view statement);
  // The id of the first fact with that key.
  std::optional<std::string> find(const std::string& key) const;
  void add(const std::string& key, const std::string& id) { ids_.try_emplace(key, id); }

 private:
  std::unordered_map<std::string, std::string> ids_;
};

// `allowed`: the proposer's granted domains; nothing means no domain test
// (the facts.md import). With `index`, the identical-fact check reads it (and
// the new fact is added to it) instead of every stored fact.
DbResult<util::Json> propose_fact(const std::string& db_path, const util::Json& args, const std::string& proposer,
                                  const std::optional<std::vector<std::string>>& allowed,
                                  IdenticalIndex* index = nullptr);

DbResult<util::Json> propose_facts(const std::string& db_path, const std::vector<util::Json>& items,
                                   const std::string& proposer,
                                   const std::optional<std::vector<std::string>>& allowed);

}  // namespace db::facts
