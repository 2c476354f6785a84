/*
 * Checks three name rules that work on text alone and need no database: building an id, judging
 * whether a name could be a person's, and spotting names too vague to keep.
 */
#include "db/graph/entity_names.hpp"

#include <gtest/gtest.h>

namespace {

// Letters are lower-cased, spaces become hyphens and punctuation is dropped. Runs of hyphens are
// not collapsed: losing ++ and / from "C++ / Rust!" leaves two spaces, hence c--rust.
TEST(MakeEntityId, Slugs) {
  EXPECT_EQ(db::make_entity_id("Machine Learning", "Skill"), "skill-machine-learning");
  EXPECT_EQ(db::make_entity_id("Acme Corp.", "Organization"), "organization-acme-corp");
  EXPECT_EQ(db::make_entity_id("C++ / Rust!", "Skill"), "skill-c--rust");
  EXPECT_EQ(db::make_entity_id("Zoë Ångström", "PERSON"), "person-zoë-ångström");
  EXPECT_EQ(db::make_entity_id("AI/ML", "Skill"), "skill-aiml");
}

TEST(PlausiblePersonName, Verdicts) {
  struct Case {
    const char* candidate;
    bool plausible;
  };
  // Right capitals are not enough: Senior Engineer and Dear Sir have the shape of a name and are
  // refused for their words.
  const Case cases[] = {
      {"Alice Ng", true},
      {"  Jean-Luc O'Neil  ", true},
      {"Ludwig van Beethoven", true},
      {"van Beethoven Ludwig", false},   // a particle only passes inside
      {"J. R. Tolkien", true},
      {"J R", false},                    // no word of two letters
      {"Alice", false},
      {"Anna Maria Lopez de Silva", false},  // five words
      {"Senior Engineer", false},
      {"Alice Manager", false},
      {"IBM Watson", false},             // all capitals
      {"alice Ng", false},
      {"Alice Ng2", false},
      {"Maria Lopez,", false},           // a comma is no name character
      {"Dr. Maria Lopez", true},
      {"Dear Sir", false},
      {"Émile Zola", true},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_plausible_person_name(c.candidate), c.plausible) << c.candidate;
}

TEST(NoiseName, Verdicts) {
  struct Case {
    const char* type;
    const char* name;
    bool noise;
  };
  // One letter is noise but the two of Go are not, and a name that merely repeats its type says
  // nothing.
  const Case cases[] = {
      {"Skill", "R", true},        {"Skill", "skill", true},      {"Organization", "Unknown", true},
      {"Skill", "The", true},      {"Skill", "Current", true},    {"Person", "Alice Ng", false},
      {"person", "alice", true},   {"Organization", "Bank for Growth", true},
      {"Organization", "Acme at Home", true}, {"Organization", "Acme Corp", false}, {"Skill", "Go", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_noise_name(c.type, c.name), c.noise) << c.type << " " << c.name;
}

}  // namespace
