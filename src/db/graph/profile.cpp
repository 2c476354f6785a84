/*
 * Changes the user's profile entity and returns it as stored afterwards. An absent name or patch
 * leaves its column alone; a given patch goes through validate_entity_metadata with the stored
 * text, and only an accepted result is written.
 */
#include "db/graph/profile.hpp"

#include "db/graph/entities.hpp"
#include "db/graph/graph_support.hpp"

namespace db {

DbResult<util::Json> update_profile_entity(const std::string& db_path, const std::optional<std::string>& display_name,
                                           const std::optional<util::Json>& metadata_patch) {
  {
    auto conn = VTRY(open_store(db_path));
    if (display_name) {
      VTRY_VOID(
          run(conn, "UPDATE entities SET display_name = ? WHERE entity_id = ?", *display_name, graph::kProfileId));
    }
    if (metadata_patch) {
      std::optional<std::string> stored;
      if (auto stmt = prepare_bound(conn, "SELECT metadata FROM entities WHERE entity_id = ?", graph::kProfileId)) {
        if (auto row = stmt->step(); row && *row) stored = stmt->column_optional_text(0);
      }
      auto merged = VTRY(validate_entity_metadata(stored, *metadata_patch));
      VTRY_VOID(run(conn, "UPDATE entities SET metadata = ? WHERE entity_id = ?", merged, graph::kProfileId));
    }
  }
  auto entity = VTRY(get_entity(db_path, graph::kProfileId));
  // An UPDATE that matches no row still succeeds, so a profile row that does not exist is reported
  // here.
  if (!entity) return std::unexpected(DbError::not_found("Profile entity not found"));
  return std::move(*entity);
}

}  // namespace db
