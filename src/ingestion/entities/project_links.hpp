#pragma once
// Project membership lines: "<Name> member of <Project>" in a document links a
// known person to a Project entity with a VOLUNTEERS_WITH triple.
#include <string>
#include <string_view>

#include "db/core/sqlite.hpp"

namespace ingestion {

// Scans every line of `text`; for each "<name> member of <project>" whose
// name is a known person (or the profile) and whose project is a plausible
// single-word name, inserts the Project entity and the triple
// "<person>_member_of_<project>" unless they exist. Idempotent. Fails only
// when the database cannot be opened; failed inserts are passed over.
db::SqlResult<void> link_project_membership(const std::string& db_path, std::string_view text);

}  // namespace ingestion
