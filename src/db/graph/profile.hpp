#pragma once
// The user's profile entity "profile-default" and its one update path.
#include <optional>
#include <string>
#include <string_view>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// The id of the user's profile entity, which every database has.
inline constexpr std::string_view kProfileEntityId = "profile-default";

// Sets the display name (as given) and merges the metadata patch (an object)
// into the stored metadata; returns the profile entity as read back.
DbResult<util::Json> update_profile_entity(const std::string& db_path, const std::optional<std::string>& display_name,
                                           const std::optional<util::Json>& metadata_patch);

}  // namespace db
