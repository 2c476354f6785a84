#pragma once
// The relevance score of merged search hits, and the test for a query that
// names a known person (one to three terms, one of them inside a person's name).
#include <string>
#include <vector>

#include "util/json.hpp"

namespace db {

// Whether a query of these terms can name a person at all (one to three
// terms), so that names need not be read for one that cannot.
bool may_name_person(const std::vector<std::string>& terms);

// Whether the query's terms name a person (of `person_names`, the lower-case
// names of the graph's people and their words, known_person_names).
bool names_person(const std::vector<std::string>& terms, const std::vector<std::string>& person_names);

// Adds relevance_score (a signed 32-bit integer) to every hit and orders the
// list by it, highest first, ties in merged order.
std::vector<util::Json> score_search_results(const std::vector<std::string>& terms,
                                             const std::vector<std::string>& person_names,
                                             std::vector<util::Json> hits);

// For tests: not for other modules.

// Stable, highest relevance_score first; a missing, non-integer or
// out-of-range score reads as 0.
void sort_by_relevance_score(std::vector<util::Json>& hits);

}  // namespace db
