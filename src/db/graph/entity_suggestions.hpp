#pragma once
// Entity suggestions for one indexed file: the person, organisation and skill
// names its stored chunks mention. Proposes only; writes nothing.
#include <optional>
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// {"filename", "candidates": [EntityCandidate...]} over the chunks whose
// source_file contains `filename` (a LIKE pattern: "%" and "_" are wildcards).
// The minimum confidence defaults to 0.3; `types` ("Person", "Organization",
// "Skill", exact) selects the recognisers, all of them when absent.
DbResult<util::Json> suggest_entities_for_file(const std::string& db_path, const std::string& filename,
                                               std::optional<double> min_confidence,
                                               const std::optional<std::vector<std::string>>& types);

// For tests: not for other modules.
// The candidates whose "confidence" (0 when missing or not a number) reaches
// `minimum`, in their order.
std::vector<util::Json> keep_confident_suggestions(std::vector<util::Json> candidates, double minimum);

}  // namespace db
