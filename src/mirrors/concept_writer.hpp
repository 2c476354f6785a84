#pragma once
// back. Keeps OKF concept files in step with their entities: after an entity whose id names a concept is written, its
// file in the vault is rewritten.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace mirrors::okf_sync {

// The entity store's concept-file writer (db::concept_file_writer_hook):
// rewrites the file of an entity whose id names a concept, while current paths
// are set and the vault holds a front-matter bundle; does nothing otherwise.
[[nodiscard]] std::expected<void, std::string> write_concept_file(std::string_view entity_id,
                                                                  std::string_view entity_type,
                                                                  std::string_view display_name,
                                                                  const std::optional<util::Json>& metadata);

}  // namespace mirrors::okf_sync
