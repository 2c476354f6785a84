#pragma once
// Rule-based entity extraction: an entity type is looked for only when one of
// its cue words occurs in the text, and then each of its example names found
// in the text becomes an entity; a relationship type whose cue occurs links
// every entity of its subject type with every entity of its object type.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ingestion/entities/extraction_config.hpp"

namespace ingestion {

struct ExtractedEntity {
  std::string id;  // make_entity_id(name, entity_type)
  std::string entity_type;
  std::string name;
  std::map<std::string, std::string> metadata;
  double confidence = 0.0;
};

struct ExtractedRelationship {
  std::string subject;
  std::string predicate;
  std::string object;
  std::map<std::string, std::string> metadata;
  double confidence = 0.0;
};

struct ExtractionResult {
  std::vector<ExtractedEntity> entities;
  std::vector<ExtractedRelationship> relationships;
  double confidence = 0.0;  // mean over entities and relationships; 0 when both are empty
  std::uint64_t elapsed_ms = 0;
};

// Never fails; writes one progress line with the time and the counts.
ExtractionResult fast_extract_entities(std::string_view text, const EntityExtractionConfig& config);

// The model-assisted fallback. No model client is built in: it checks its
// settings, prepares the request text, says so on the console and returns an
// empty result ("LLM endpoint not configured" / "LLM model not configured").
[[nodiscard]] std::expected<ExtractionResult, std::string> run_llm_extraction(std::string_view text,
                                                                              const EntityExtractionConfig& config);

// For tests: not for other modules.
// The request text for a chat model: the types to extract, at most the first
// 4000 bytes of the text (cut on a character boundary) and the output format.
std::string build_extraction_prompt(std::string_view text, const EntityExtractionConfig& config);

}  // namespace ingestion
