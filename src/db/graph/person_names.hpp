#pragma once
// Person and company names: the recognisers that find them in free text and
// the look-ups of the person entities that bear them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db {

// The lower-cased display names of every Person entity and of the profile,
// each preceded by its words longer than one byte (initials left out), in
// the order the entities were stored; nothing merged or sorted. The search
// ranking uses it to tell which query terms name a person.
DbResult<std::vector<std::string>> known_person_names(Connection& conn);

// The id of the Person (or the profile) whose display name equals `name`
// trimmed, ASCII case ignored; the profile wins, then the smallest id.
// Every database error reads as no match.
std::optional<std::string> find_person_by_name(Connection& conn, std::string_view name);

// EntityCandidate objects {"name","type":"Person","confidence","evidence"}
// for the plausible person names of each line, in line order and match order
// within a line. The evidence quotes the line, its first 200 bytes and "..."
// when it is longer.
std::vector<util::Json> extract_person_names(std::string_view text);

// EntityCandidate objects of type "Organization": every company-suffix match
// first, then the names that follow "at" or "for".
std::vector<util::Json> extract_company_names(std::string_view text);

}  // namespace db
