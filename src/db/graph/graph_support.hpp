#pragma once
// What the graph stores share beyond the store helpers: the user's profile
// entity and the reading of batch items.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/graph/profile.hpp"
#include "db/core/store_support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace db::graph {

inline constexpr std::string_view kProfileId = kProfileEntityId;
inline constexpr std::string_view kProfileType = "User_Profile";
inline constexpr std::string_view kProfileName = "My Profile";

// The text under `key` of a batch item, trimmed; nothing when the item is not
// an object, the value is not a string or it is blank.
inline std::optional<std::string> trimmed_text_field(const util::Json& item, const char* key) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = util::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Puts the user's profile entity back at rowid 1 when it is missing, so links
// from it always have their subject.
inline DbResult<int> ensure_profile_entity(Connection& conn) {
  return run(conn, "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, 1, ?, ?)",
             kProfileId, kProfileType, kProfileName);
}

}  // namespace db::graph
