#pragma once
// The user's profile entity "profile-default" and its one update path.
#include <optional>
#include <string>

#include "db/core/error.hpp"
#include "db/core/schema.hpp"
#include "util/json.hpp"

namespace db {

// Sets the display name (as given) and merges the metadata patch (an object)
// into the stored metadata; returns the profile entity as read back.
DbResult<util::Json> update_profile_entity(const std::string& db_path, const std::optional<std::string>& display_name,
                                           const std::optional<util::Json>& metadata_patch);

}  // namespace db
