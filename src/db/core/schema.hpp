#pragma once
// The one idempotent schema step: creates and upgrades every table at every
// start. There is no schema version number.
#include <expected>
#include <string>
#include <string_view>

#include "db/core/error.hpp"

namespace db {

// The id of the user's profile entity, which the schema seeds.
inline constexpr std::string_view kProfileEntityId = "profile-default";

// Encrypts an old plain file, then creates and upgrades all tables on one
// connection of its own.
DbResult<void> init_schema(const std::string& db_path);

// init_schema plus the graph backfill; the error is the text shown to the user.
std::expected<void, std::string> init_database(const std::string& db_path);

}  // namespace db
