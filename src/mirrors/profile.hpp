#pragma once
// profile.md, the Markdown mirror of the profile entity at the top of the
// vault, and the YAML value form its front matter uses.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirrors/front_matter.hpp"
#include "util/json.hpp"

namespace mirrors {

// Writes <vault_root>/profile.md from the profile entity when its bytes
// differ; returns the file's path, or "Failed to write profile file: {}".
[[nodiscard]] std::expected<std::string, std::string> write_profile_file(const std::string& vault_root,
                                                                         const util::Json& entity);

}  // namespace mirrors
