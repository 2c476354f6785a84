#pragma once
// The relevance score of merged search hits, and the test for a query that
// names a known person (one to three terms, one of them inside a person's name).
#include <string>
#include <vector>

#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db {

// Never fails: unreadable person names mean "no person".
bool query_names_person(Connection& conn, const std::vector<std::string>& terms);

// The same test over names already read.
bool names_person(const std::vector<std::string>& terms, const std::vector<std::string>& person_names);

// Adds relevance_score (a signed 32-bit integer) to every hit and orders the
// list by it, highest first, ties in merged order.
std::vector<util::Json> rank_search_results(Connection& conn, const std::vector<std::string>& terms,
                                            std::vector<util::Json> hits);

// The score arithmetic over names already read.
std::vector<util::Json> score_search_results(const std::vector<std::string>& terms,
                                             const std::vector<std::string>& person_names,
                                             std::vector<util::Json> hits);

// Stable, highest relevance_score first; a missing, non-integer or
// out-of-range score reads as 0.
void sort_by_relevance_score(std::vector<util::Json>& hits);

}  // namespace db
