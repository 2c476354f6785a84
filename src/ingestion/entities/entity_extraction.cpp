/*
 * Finds entities and relationships by plain substring search driven by the configuration. Entities
 * are gathered first, type by type, because the relationship pass can pair only entities already
 * in the result. A pair's confidence comes from its two ends, and the mean over both lists closes
 * the run. The model-assisted path shares the configuration and result types but adds nothing to a
 * result: it checks its settings, builds the prompt and returns an empty one.
 */
#include "ingestion/entities/entity_extraction.hpp"

#include <algorithm>
#include <chrono>

#include "db/graph/entity_names.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

// Occurrences of a cue divided by this give the confidence of the entities it brings in: 3 hits
// give 0.3, while 10 or more are held at the cap of 0.95.
constexpr double kHitDivisor = 10.0;
constexpr double kEntityConfidenceCap = 0.95;
constexpr double kPairFactor = 0.5;
constexpr double kRelationshipConfidenceCap = 0.9;
constexpr std::size_t kPromptTextLimit = 4000;
constexpr std::string_view kDefaultProvider = "openai-compatible";

// Non-overlapping occurrences, left to right; the empty pattern occurs at
// every character boundary.
std::size_t count_occurrences(std::string_view text, std::string_view pattern) {
  // Must be answered before the loop, which moves on by the pattern's length and would stay at one
  // position for an empty pattern.
  if (pattern.empty()) return util::char_count(text) + 1;
  std::size_t count = 0;
  // Continuing after the whole match keeps matches apart: "aa" is counted twice in "aaaaa".
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + pattern.size())) {
    ++count;
  }
  return count;
}


}  // namespace

ExtractionResult fast_extract_entities(std::string_view text, const EntityExtractionConfig& config) {
  const auto started = std::chrono::steady_clock::now();
  ExtractionResult result;
  for (const auto& type : config.entity_types) {
    const std::string lowered = util::to_lower(text);
    // id -> (name, confidence), in the order ids were first found
    std::vector<std::pair<std::string, std::pair<std::string, double>>> found;
    for (const auto& pattern : type.patterns) {
      const std::string cue = util::to_lower(pattern);
      // Cues are compared in lower case on both sides, whereas the example names below must occur
      // in the original text with their exact case.
      if (lowered.find(cue) == std::string::npos) continue;
      const double confidence =
          std::min(static_cast<double>(count_occurrences(lowered, cue)) / kHitDivisor, kEntityConfidenceCap);
      // A cue only opens the search and sets the confidence; entities come from the examples
      // alone, so a type without examples yields none.
      if (!type.examples) continue;
      for (const auto& example : *type.examples) {
        if (text.find(example) == std::string_view::npos) continue;
        const std::string id = db::make_entity_id(example, type.id);
        auto it = std::find_if(found.begin(), found.end(), [&](const auto& entry) { return entry.first == id; });
        if (it != found.end()) {
          // A later cue of the same type overwrites the confidence but keeps the entry's place.
          // With one cue occurring 4 times and a later one once, the entity ends at 0.1, so the
          // order of patterns in the configuration matters.
          it->second = {example, confidence};
        } else {
          found.push_back({id, {example, confidence}});
        }
      }
    }
    for (auto& [id, value] : found) {
      const bool listed = std::any_of(result.entities.begin(), result.entities.end(),
                                      [&](const ExtractedEntity& e) { return e.id == id; });
      // An id already added by an earlier entry of the type list stays as it was first recorded,
      // which keeps ids unique in the result.
      if (listed) continue;
      result.entities.push_back({id, type.id, value.first, {}, value.second});
    }
  }

  for (const auto& relationship : config.relationships) {
    const std::string lowered = util::to_lower(text);
    for (const auto& pattern : relationship.patterns) {
      if (lowered.find(util::to_lower(pattern)) == std::string::npos) continue;
      for (const auto& s : result.entities) {
        if (s.entity_type != relationship.subject_type) continue;
        for (const auto& o : result.entities) {
          if (o.entity_type != relationship.object_type) continue;
          // Several cues of one relationship may occur in the text, and each of them walks all the
          // pairs again; this check keeps a triple from being listed twice.
          const bool listed = std::any_of(
              result.relationships.begin(), result.relationships.end(), [&](const ExtractedRelationship& r) {
                return r.subject == s.id && r.predicate == relationship.name && r.object == o.id;
              });
          if (listed) continue;
          result.relationships.push_back(
              {s.id, relationship.name, o.id, {},
               std::min((s.confidence + o.confidence) * kPairFactor, kRelationshipConfidenceCap)});
        }
      }
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const std::size_t count = result.entities.size() + result.relationships.size();
  if (count > 0) {
    double sum = 0.0;
    for (const auto& e : result.entities) sum += e.confidence;
    for (const auto& r : result.relationships) sum += r.confidence;
    result.confidence = sum / static_cast<double>(count);
  }
  util::console::out("Fast extraction completed in " + std::to_string(result.elapsed_ms) + "ms: " +
                     std::to_string(result.entities.size()) + " entities, " +
                     std::to_string(result.relationships.size()) + " relationships");
  return result;
}

std::string build_extraction_prompt(std::string_view text, const EntityExtractionConfig& config) {
  std::string out =
      "You are a semantic entity extraction system. Extract entities and relationships from the following "
      "text.\n\n";
  out += "Entity Types to Extract:\n";
  for (const auto& type : config.entity_types) {
    out += "- " + type.id + ": ";
    if (type.examples) {
      out += "(examples: ";
      for (std::size_t i = 0; i < type.examples->size(); ++i) {
        if (i > 0) out += ", ";
        out += (*type.examples)[i];
      }
      out += ")";
    }
    out += "\n";
  }
  out += "\nRelationship Types to Extract:\n";
  for (const auto& r : config.relationships) {
    out += "- " + r.name + ": " + r.subject_type + " -> " + r.object_type + "\n";
  }
  out += "\nText to Analyze:\n```\n";
  // The limit applies to the analysed text alone; the type lists and the output format are added
  // in full, so the prompt can be longer than 4000 bytes.
  out += util::cut_at_char_boundary(text, kPromptTextLimit);
  out += "\n```\n\n";
  out += "Output Format: Return ONLY valid JSON with this structure:\n";
  const std::string sample_name = "Jordan Ellis";
  // The sample id is made by the same function as the ids of the rule-based extraction, so the
  // model is shown the form used there.
  const std::string sample_id = db::make_entity_id(sample_name, "Person");
  out += "{\n";
  out += "  \"entities\": [{\"id\": \"" + sample_id + "\", \"type\": \"Person\", \"name\": \"" + sample_name +
         "\", \"confidence\": 0.95}],\n";
  out += "  \"relationships\": [{\"subject\": \"" + sample_id +
         "\", \"predicate\": \"WORKS_FOR\", \"object\": \"org-acme\", \"confidence\": 0.9}]\n";
  out += "}\n";
  return out;
}

std::expected<ExtractionResult, std::string> run_llm_extraction(std::string_view text,
                                                                const EntityExtractionConfig& config) {
  const auto& settings = config.extraction_settings;
  // Only an explicit false switches the fallback off: an unset optional does not equal false and
  // goes on to the checks below. Because this test comes first, a disabled fallback needs neither
  // endpoint nor model.
  if (settings.llm_fallback == false) {
    util::console::out("LLM fallback disabled in config");
    return ExtractionResult{};
  }
  const std::string provider = settings.llm_provider.value_or(std::string(kDefaultProvider));
  if (!settings.llm_endpoint) return std::unexpected(std::string("LLM endpoint not configured"));
  if (!settings.llm_model) return std::unexpected(std::string("LLM model not configured"));
  util::console::out("Using LLM provider: " + provider + " at " + *settings.llm_endpoint);
  util::console::out("Model: " + *settings.llm_model);
  const std::string prompt = build_extraction_prompt(text, config);
  util::console::out("LLM extraction prompt built (" + std::to_string(prompt.size()) + " chars)");
  util::console::out("NOTE: LLM integration is stubbed - implement HTTP client to enable");
  util::console::out(
      "To enable: send the prompt as a chat-completion request to the endpoint with the model name and parse the "
      "JSON reply into entities and relationships");
  return ExtractionResult{};
}

}  // namespace ingestion
