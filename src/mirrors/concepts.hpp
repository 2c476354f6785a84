#pragma once
// OKF concept files: Markdown files whose YAML front matter describes one
// concept of the user's knowledge. Reading a file gives its concept (id, front
// matter, body, typed links); writing an entity back rewrites the front matter
// and keeps the body, and an unchanged entity writes nothing.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace mirrors::okf_sync {

struct OkfResource {
  std::string url;
  std::optional<std::string> type;
  std::optional<std::string> description;
  bool operator==(const OkfResource&) const = default;
};

struct OkfFrontmatter {
  std::string type;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::vector<OkfResource> resource;  // YAML key "resource"
  util::Json extra = util::Json::object();  // every other key, in document order
};

struct OkfLink {
  std::string target;
  std::string label;
  std::optional<std::string> predicate;
  bool operator==(const OkfLink&) const = default;
};

struct OkfConcept {
  std::string concept_id;  // path below the watch folder, "/" separated, last extension dropped
  OkfFrontmatter frontmatter;
  std::string body;
  std::vector<OkfLink> links;
};

struct OkfError {
  enum class Kind { Yaml, Markdown, Io, InvalidStructure, Backup };
  Kind kind;
  std::string message;
};
// "YAML parsing failed: {}", "Markdown parsing failed: {}", "File I/O error: {}",
// "Invalid OKF structure: {}", "Failed to back up existing file before overwrite: {}".
std::string to_string(const OkfError& error);

template <typename T>
using OkfResult = util::Expected<T, OkfError>;

// Reads the concept file at `file_path` below `watch_folder`.
OkfResult<OkfConcept> sync_okf_concept(const std::filesystem::path& file_path, const std::filesystem::path& watch_folder);

// True for an id that the write-back may use: it holds "/", does not end in
// ".md", and its last component has no extension.
bool concept_path_for_entity(std::string_view entity_id);

// {"url", then "type" and "description" when present}
void to_json(util::Json& json, const OkfResource& resource);

// The entity metadata of a concept: title, description, tags (each only when
// present), "resources", then the extra front-matter keys.
util::Json concept_metadata(const OkfConcept& concept_record);

// Writes the entity as the concept file "{id}.md" under the vault: new front
// matter, the existing body kept (or a new-concept body); writes nothing when
// the content is unchanged; backs the old file up before replacing it.
OkfResult<void> write_okf_concept(const std::filesystem::path& vault_folder, std::string_view concept_id,
                                  std::string_view entity_type, std::string_view display_name,
                                  const std::optional<util::Json>& metadata);

// Reads front-matter YAML into the record; the error names the problem
// ("missing field `type`", "duplicate field `tags`", invalid types).
[[nodiscard]] std::expected<OkfFrontmatter, std::string> parse_frontmatter(std::string_view yaml);

// For tests: not for other modules.
// Front matter and body of a file that starts (after white space) with "---"
// and has a closing "\n---\n" (or "\r\n---\r\n"); both trimmed.
OkfResult<std::pair<std::string, std::string>> split_frontmatter(std::string_view text);
// The YAML text of the record (ends with a line feed): type, title,
// description, tags, resource, then the extra keys.
std::string write_frontmatter(const OkfFrontmatter& frontmatter);
// Typed Markdown links of a body: [label](target){predicate=NAME}.
std::vector<OkfLink> scan_links(std::string_view body);
// A relative, "/"-separated id of at most 255 bytes, without "..", drive or
// root prefixes, line breaks or NUL; backslashes become "/".
OkfResult<std::string> validate_concept_id(std::string_view concept_id);

}  // namespace mirrors::okf_sync
