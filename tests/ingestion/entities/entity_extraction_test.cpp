/*
 * Checks the keyword-based entity extraction and the LLM extraction's prompt and settings checks
 * against fixed texts. A config, either the built-in one or one made in the test, goes with a text
 * into the extractor, and two small formatters turn the result into a single string, so that ids,
 * order and confidences are compared at once. The extractors report on stdout, so the tests
 * capture it, either to compare it or to keep it out of the test log. gtest allows one stdout
 * capture at a time, so captured regions must not overlap.
 */
#include "ingestion/entities/entity_extraction.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace {

using ingestion::EntityExtractionConfig;

// The value() call throws if the built-in text does not parse, so a broken default surfaces as an
// exception in the tests that use it.
EntityExtractionConfig default_config() {
  return ingestion::parse_extraction_config(ingestion::default_extraction_config_text()).value();
}

// Must not be called while stdout is already being captured, because it starts and ends a capture
// of its own.
ingestion::ExtractionResult extract(std::string_view text, const EntityExtractionConfig& config) {
  testing::internal::CaptureStdout();
  auto result = ingestion::fast_extract_entities(text, config);
  testing::internal::GetCapturedStdout();
  return result;
}

std::string entities(const ingestion::ExtractionResult& r) {
  std::string out;
  for (const auto& e : r.entities) out += e.id + "=" + util::format_double(e.confidence) + " ";
  return out;
}

std::string relationships(const ingestion::ExtractionResult& r) {
  std::string out;
  for (const auto& x : r.relationships) {
    out += x.subject + " " + x.predicate + " " + x.object + "=" + util::format_double(x.confidence) + "; ";
  }
  return out;
}

// The lone organization fills both sides of the relationship: a pair made of one entity and itself
// is not filtered out.
TEST(FastExtraction, DefaultConfigurationCompetitorPairsWithItself) {
  testing::internal::CaptureStdout();
  auto r = ingestion::fast_extract_entities("Google Inc has a rival.", default_config());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(entities(r), "organization-google=0.1 ");
  EXPECT_EQ(r.entities[0].entity_type, "Organization");
  EXPECT_EQ(r.entities[0].name, "Google");
  EXPECT_EQ(relationships(r), "organization-google COMPETES_WITH organization-google=0.1; ");
  EXPECT_DOUBLE_EQ(r.confidence, 0.1);
  // The elapsed time differs between runs, so the expected line takes it from the result.
  EXPECT_EQ(out, "[Velmorant] Fast extraction completed in " + std::to_string(r.elapsed_ms) +
                     "ms: 1 entities, 1 relationships\n");

  auto empty = extract("", default_config());
  EXPECT_TRUE(empty.entities.empty());
  EXPECT_EQ(empty.confidence, 0.0);
}

TEST(FastExtraction, ConfidenceComesFromTheLastOccurringPattern) {
  auto config = default_config();
  // "founder" five times, then "engineer" once: the later pattern sets 0.1.
  auto r = extract("founder founder founder founder founder; engineer Mira Castell works at Apple", config);
  EXPECT_EQ(entities(r), "person-mira-castell=0.1 ");  // no Organization cue, so no Apple
  // Ten or more hits reach the cap, not 1.0; "inc" counts inside "since".
  std::string many;
  for (int i = 0; i < 12; ++i) many += "since ";
  EXPECT_EQ(entities(extract(many + "Tesla", config)), "organization-tesla=0.95 ");
  // Examples are matched with their capitals, patterns without.
  EXPECT_EQ(entities(extract("COMPANY google", config)), "");
  // A known name without a cue for its type gives nothing. The next text adds the cue "COMPANY"
  // and gets the entity.
  EXPECT_EQ(entities(extract("An example: Google, no cue at all", config)), "");
  EXPECT_EQ(entities(extract("spent 5 years at a COMPANY: Apple", config)), "organization-apple=0.1 ");
}

TEST(FastExtraction, RelationshipsPairEveryMatchingEntityOnce) {
  EntityExtractionConfig config;
  // Both Person entries list Ada, who must still come out once. Tool has its cue in the text but
  // no examples to look for, so it adds no entity.
  config.entity_types = {
      {"Person", {"team"}, std::vector<std::string>{"Ada", "Grace"}, std::nullopt},
      {"Person", {"team"}, std::vector<std::string>{"Ada", "Linus"}, std::nullopt},
      {"Tool", {"uses"}, std::nullopt, std::nullopt},
  };
  // Both KNOWS patterns occur in the text, yet a pair is reported once. No entity has the type
  // Ghost, so USES gives nothing.
  config.relationships = {
      {"KNOWS", "Person", "Person", {"knows", "team"}},
      {"USES", "Person", "Ghost", {"team"}},
  };
  auto r = extract("Team: Ada and Grace, Linus knows; uses nothing", config);
  EXPECT_EQ(entities(r), "person-ada=0.1 person-grace=0.1 person-linus=0.1 ");
  // Three persons give nine pairs, self pairs included, with the subject changing slowest.
  std::string expected;
  for (const char* s : {"ada", "grace", "linus"}) {
    for (const char* o : {"ada", "grace", "linus"}) {
      expected += std::string("person-") + s + " KNOWS person-" + o + "=0.1; ";
    }
  }
  EXPECT_EQ(relationships(r), expected);
  EXPECT_DOUBLE_EQ(r.confidence, 0.1);
}

TEST(LlmFallback, SettingsChecksAndRequestText) {
  auto config = default_config();
  config.entity_types.push_back({"Tool", {"uses"}, std::nullopt, std::nullopt});
  // The é takes two bytes, at offsets 3999 and 4000, so a cut at exactly 4000 bytes would split
  // it. The prompt has to stop at the last whole character.
  const std::string text = std::string(3999, 'x') + "é" + std::string(1000, 'y');
  const std::string prompt = ingestion::build_extraction_prompt(text, config);
  EXPECT_NE(prompt.find("- Person: (examples: Mira Castell, Tobias Renfield, Anika Solberg)\n"), std::string::npos);
  EXPECT_NE(prompt.find("- Tool: \n\nRelationship Types to Extract:\n- WORKS_FOR: Person -> Organization\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("```\n" + std::string(3999, 'x') + "\n```\n\n"), std::string::npos);  // é would pass byte 4000
  EXPECT_TRUE(prompt.ends_with(
      "Output Format: Return ONLY valid JSON with this structure:\n{\n"
      "  \"entities\": [{\"id\": \"person-jordan-ellis\", \"type\": \"Person\", \"name\": \"Jordan Ellis\", "
      "\"confidence\": 0.95}],\n"
      "  \"relationships\": [{\"subject\": \"person-jordan-ellis\", \"predicate\": \"WORKS_FOR\", \"object\": "
      "\"org-acme\", \"confidence\": 0.9}]\n}\n"));

  testing::internal::CaptureStdout();
  auto stubbed = ingestion::run_llm_extraction("text", config);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stubbed.has_value());
  EXPECT_TRUE(stubbed->entities.empty());
  EXPECT_TRUE(out.starts_with("[Velmorant] Using LLM provider: openai-compatible at "
                              "http://localhost:1234/v1/chat/completions\n[Velmorant] Model: local-model\n"))
      << out;

  // The order of these resets shows the order of the checks. With model and endpoint both gone the
  // endpoint error comes back, so the endpoint is checked before the model. With the fallback
  // switched off the call succeeds although both are missing, so that flag is looked at first.
  config.extraction_settings.llm_model.reset();
  EXPECT_EQ(ingestion::run_llm_extraction("t", config).error(), "LLM model not configured");
  config.extraction_settings.llm_endpoint.reset();
  EXPECT_EQ(ingestion::run_llm_extraction("t", config).error(), "LLM endpoint not configured");
  config.extraction_settings.llm_fallback = false;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ingestion::run_llm_extraction("t", config).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Velmorant] LLM fallback disabled in config\n");
}

}  // namespace
