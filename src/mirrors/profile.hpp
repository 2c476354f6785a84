#pragma once
// Holds db:: and mcp_server:: names; sits in mirrors/, below ingestion, because ingestion seeds the file too.
// profile.md, the Markdown mirror of the profile entity at the top of the
// vault, and the YAML value form its front matter uses.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirrors/front_matter.hpp"
#include "util/json.hpp"

namespace mcp_server {

// Writes <vault_root>/profile.md from the profile entity when its bytes
// differ; returns the file's path, or "Failed to write profile file: {}".
std::expected<std::string, std::string> write_profile_file(const std::string& vault_root, const util::Json& entity);

}  // namespace mcp_server

namespace db {
// The desktop commands reach the writer from the store side as well.
using mcp_server::write_profile_file;
}  // namespace db
