#pragma once
// The one string-similarity measure of the knowledge graph (Jaro-Winkler) and
// label snapping built on it, which keeps near-identical predicates and entity
// types from multiplying.
#include <string>
#include <string_view>
#include <vector>

namespace db {

// Jaro-Winkler similarity over Unicode scalar values, in [0, 1]. Callers
// lower-case both texts first when case should not count.
double jaro_winkler(std::string_view a, std::string_view b);

// Thresholds, inclusive: labels and predicate clusters, and names.
inline constexpr double kLabelSnapThreshold = 0.92;
inline constexpr double kNameSimilarityThreshold = 0.9;

// The label to use in place of `candidate`: a known label equal to it with
// ASCII case ignored, else the most similar known label at or above 0.92 (the
// earlier one on a tie), else the candidate itself, which is then appended to
// `known` so later calls with the same list see it.
std::string canonical_label(std::string_view candidate, std::vector<std::string>& known);

}  // namespace db
