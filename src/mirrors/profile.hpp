#pragma once
// Holds db:: and mcp_server:: names; sits in mirrors/, below ingestion, because ingestion seeds the file too.
// profile.md, the Markdown mirror of the profile entity at the top of the
// vault, and the YAML value form its front matter uses.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace db {

// Writes `text` (temp sibling + rename) unless the file already holds exactly
// these bytes; true when it wrote. A failed read only means the file is
// written; missing folders are not created.
[[nodiscard]] std::expected<bool, std::string> write_file_if_changed(const std::filesystem::path& path,
                                                                     std::string_view text);

}  // namespace db

namespace mcp_server {

// `text` as one YAML string scalar, without a trailing line break: plain when
// it reads back as the same string, '' for the empty text and for texts that
// would read as null, a boolean or a number, a "|-" block (lines indented by
// two spaces) when it holds a line break, quoted otherwise.
std::string markdown_text(std::string_view text);

// Writes <vault_root>/profile.md from the profile entity when its bytes
// differ; returns the file's path, or "Failed to write profile file: {}".
[[nodiscard]] std::expected<std::string, std::string> write_profile_file(const std::string& vault_root,
                                                                         const util::Json& entity);

}  // namespace mcp_server

namespace db {
// The desktop commands reach the writer from the store side as well.
using mcp_server::write_profile_file;
}  // namespace db
