#pragma once
// The argument rules shared by proposals, reviews, listing and grants. Each
// takes a JSON member (nullptr when absent) and answers the normalised value
// or the refusal text as a Query error.
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db::facts {

// The member `name` of an object, or nullptr when absent (or not an object).
const util::Json* member(const util::Json& object, std::string_view name);

// domain and kind: trimmed, lower-cased, inner white space as "_", at most 40
// ASCII letters, digits, "_" or "-".
DbResult<std::string> identifier_arg(std::string_view name, const util::Json* value);
DbResult<std::string> statement_arg(const util::Json* value);
DbResult<util::Json> fields_arg(const util::Json* value);
DbResult<std::vector<std::string>> tags_arg(const util::Json* value);
// Sources as stored: {"file", "note"?}; a derived (generated) document is refused.
DbResult<std::vector<util::Json>> sources_arg(Connection& conn, const util::Json* value);

// The comparison form of a statement: words joined by one space, lower-cased.
std::string normalize_statement(std::string_view statement);

// A trimmed id text.
std::string trim_id(std::string_view id);

}  // namespace db::facts
