/*
 * Checks how one extraction result is merged into another, with the first argument changed in
 * place. Entities are matched by name and relationships by subject, predicate and object; a match
 * keeps the higher confidence, and anything new is appended. Afterwards the overall confidence is
 * computed again from the merged items.
 */
#include <gtest/gtest.h>

#include "ingestion/entities/extraction_merge.hpp"

namespace {

using namespace ingestion;

ExtractedEntity entity(const std::string& name, double confidence, const std::string& type = "Person") {
  return {type + "-" + name, type, name, {}, confidence};
}
ExtractedRelationship rel(const std::string& s, const std::string& p, const std::string& o, double confidence) {
  return {s, p, o, {}, confidence};
}
// Cuts the six decimals of to_string down to one, so 0.4 prints as "0.4". It truncates and does
// not round, so the inputs should have a single decimal.
std::string names(const ExtractionResult& r) {
  std::string out;
  for (const auto& e : r.entities) out += e.name + "(" + std::to_string(e.confidence).substr(0, 3) + ") ";
  return out;
}

TEST(ExtractionMerge, EntitiesByNameKeepTheMoreConfidentAtTheFirstPlace) {
  struct Case {
    std::vector<ExtractedEntity> target, addition;
    std::string expected;
  };
  // In the first case Ann rises to 0.9 but stays in front of Acme, and Bob goes to the end.
  // Duplicates inside the addition are merged too, even into an empty target. Names are compared
  // with their case, so "ann" is a second entity.
  const std::vector<Case> cases = {
      {{entity("Ann", 0.4), entity("Acme", 0.7)}, {entity("Ann", 0.9), entity("Bob", 0.5)},
       "Ann(0.9) Acme(0.7) Bob(0.5) "},
      {{entity("Ann", 0.4)}, {entity("Ann", 0.4, "Organization")}, "Ann(0.4) "},
      {{}, {entity("Bob", 0.5), entity("Bob", 0.6)}, "Bob(0.6) "},
      {{}, {entity("Bob", 0.6), entity("Bob", 0.5)}, "Bob(0.6) "},
      {{entity("Ann", 0.4)}, {entity("ann", 0.3)}, "Ann(0.4) ann(0.3) "},
  };
  for (const auto& c : cases) {
    ExtractionResult target{c.target, {}, 0.0, 7};
    merge_extraction_results(target, ExtractionResult{c.addition, {}, 0.99, 0});
    EXPECT_EQ(names(target), c.expected);
    EXPECT_EQ(target.elapsed_ms, 7u);
  }
  // names() does not print the type, so the tie needs a check of its own.
  ExtractionResult same{{entity("Ann", 0.4)}, {}, 0, 0};
  merge_extraction_results(same, ExtractionResult{{entity("Ann", 0.4, "Organization")}, {}, 0, 0});
  EXPECT_EQ(same.entities[0].entity_type, "Person");  // an equal confidence never replaces
}

TEST(ExtractionMerge, RelationshipsByTripleAndTheMeanConfidence) {
  ExtractionResult target{{entity("Ann", 0.9)}, {rel("Ann", "WORKS_FOR", "Acme", 0.5)}, 0.1, 0};
  merge_extraction_results(target, ExtractionResult{{},
                                                    {rel("Ann", "WORKS_FOR", "Acme", 0.7),
                                                     rel("Ann", "AUTHOR_OF", "Acme", 0.2)},
                                                    0.0, 0});
  ASSERT_EQ(target.relationships.size(), 2u);
  EXPECT_DOUBLE_EQ(target.relationships[0].confidence, 0.7);
  // Entities and relationships weigh the same: (0.9 + 0.7 + 0.2) / 3 = 0.6. The earlier overall
  // values play no part.
  EXPECT_DOUBLE_EQ(target.confidence, (0.9 + 0.7 + 0.2) / 3);

  // With no items there is nothing to average, so the old value stays. One item is enough to
  // replace it, even when the addition is empty.
  ExtractionResult empty{{}, {}, 0.42, 0};
  merge_extraction_results(empty, ExtractionResult{});
  EXPECT_DOUBLE_EQ(empty.confidence, 0.42);
  ExtractionResult one{{entity("Ann", 0.3)}, {}, 0.8, 0};
  merge_extraction_results(one, ExtractionResult{});
  EXPECT_DOUBLE_EQ(one.confidence, 0.3);
}

}  // namespace
