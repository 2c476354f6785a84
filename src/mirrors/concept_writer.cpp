#include "mirrors/concept_writer.hpp"

#include "mirrors/concepts.hpp"
#include "platform/current_paths.hpp"
#include "vault/file_kinds.hpp"

namespace mirrors::okf_sync {

std::expected<void, std::string> write_concept_file(std::string_view entity_id, std::string_view entity_type,
                                                    std::string_view display_name,
                                                    const std::optional<util::Json>& metadata) {
  if (!concept_path_for_entity(entity_id)) return {};
  // Task and outcome mirror files are generated from the task store in
  // their own layout; a concept write-back would overwrite them.
  if (entity_id.starts_with("tasks/") || entity_id.starts_with("outcomes/")) return {};
  const auto paths = platform::current_paths();
  if (!paths || !vault::okf_sync::vault_has_okf_bundle(paths->watch_path)) return {};
  auto written = write_okf_concept(paths->watch_path, entity_id, entity_type, display_name, metadata);
  if (!written) return std::unexpected(to_string(written.error()));
  return {};
}

}  // namespace mirrors::okf_sync
