#pragma once
// Adding one table to a user's TOML configuration while keeping the rest of
// the file as it was, comments and layout included: the document is checked
// with the TOML parser, an earlier entry is cut out line by line, and the new
// table is appended; the result must parse and hold exactly the new entry.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace agent_setup {

// The document as JSON (tables become objects); nothing when it does not parse.
std::optional<util::Json> toml_document_as_json(const std::string& text);

// The new text with `entry` as the standard table at `entry_path`. A missing
// document starts empty. Refusals: a text that does not parse, or a key on
// the way that holds anything but a standard table (an inline one included).
[[nodiscard]] std::expected<std::string, std::string> merge_toml(const std::optional<std::string>& existing,
                                                                 const std::vector<std::string>& entry_path,
                                                                 const util::Json& entry);

// The TOML lines of `entry` as the table at `table_path`: its scalar and array
// members as "key = value" lines, nested objects as sub-tables.
[[nodiscard]] std::expected<std::string, std::string> json_to_toml(const std::vector<std::string>& table_path,
                                                                   const util::Json& entry);

}  // namespace agent_setup
