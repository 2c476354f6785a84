#pragma once
// The entity-extraction configuration ("velmorant_config.json"): entity types
// with their cue words and example names, relationship types, and the
// settings of the model-assisted fallback. Read strictly: a missing required
// key, a repeated known key or a wrong type fails the whole load.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ingestion {

struct EntityTypeConfig {
  std::string id;
  std::vector<std::string> patterns;
  std::optional<std::vector<std::string>> examples;
  std::optional<std::vector<std::string>> extract_metadata;
};

struct RelationshipConfig {
  std::string name;
  std::string subject_type;
  std::string object_type;
  std::vector<std::string> patterns;
};

// Unset fields take the consumer's default (see extraction and processing).
struct ExtractionSettings {
  std::optional<bool> fast_only;
  std::optional<bool> llm_fallback;
  std::optional<std::string> llm_provider;
  std::optional<std::string> llm_endpoint;
  std::optional<std::string> llm_model;
  std::optional<std::string> llm_api_key;
  std::optional<std::string> llm_cost_limit;
  std::optional<double> confidence_threshold;
  std::optional<bool> cache_extractions;
};

struct EntityExtractionConfig {
  std::vector<EntityTypeConfig> entity_types;
  std::vector<RelationshipConfig> relationships;
  ExtractionSettings extraction_settings;
};

// Reads the first candidate that exists (a folder counts and then fails the
// load), else the built-in default; runs the consistency warnings.
[[nodiscard]] std::expected<EntityExtractionConfig, std::string> load_extraction_config();

// For tests: not for other modules.
// Parses one configuration text. Errors read like "missing field `x` at line
// L column C", "duplicate field `x` ...", "invalid type: map, expected struct
// X ...", "invalid length N, expected struct X with K elements ...".
[[nodiscard]] std::expected<EntityExtractionConfig, std::string> parse_extraction_config(std::string_view text);

// The built-in configuration text, used when no file is found.
std::string_view default_extraction_config_text();

// A place the configuration file may be, with the label the console names.
struct ConfigCandidate {
  std::string path;
  std::string label;
};

// In search order: "OS config dir" ($XDG_CONFIG_HOME or ~/.config, then
// velmorant/velmorant_config.json), "~/.velmorant/" (HOME, else USERPROFILE),
// "executable dir", "CWD (legacy)".
std::vector<ConfigCandidate> extraction_config_candidates();

// One standard-error line per relationship end whose type no entity type has.
void warn_unknown_relationship_types(const EntityExtractionConfig& config);

}  // namespace ingestion
