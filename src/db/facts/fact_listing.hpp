#pragma once
// Reading facts: the desktop list (every fact, pending first) and the agents'
// get_facts (granted domains only, filtered, sorted and paged).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/core/error.hpp"
#include "db/facts/facts.hpp"
#include "util/json.hpp"

namespace db::facts {

struct GetFactsArgs {
  bool compact = false;
  std::optional<std::string> domain;
  std::vector<std::string> tags;
  std::optional<std::string> kind;
  std::optional<std::string> query;  // trimmed and lower-cased
  bool include_unconfirmed = false;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// Every fact in its full form, in review order.
DbResult<util::Json> list_facts(const std::string& db_path);

DbResult<GetFactsArgs> parse_get_facts_args(const util::Json& args);

// `granted`: the caller's domains ("*" for all); nothing means unrestricted.
DbResult<util::Json> get_facts(const std::string& db_path, const GetFactsArgs& args,
                               const std::optional<std::vector<std::string>>& granted);

}  // namespace db::facts
