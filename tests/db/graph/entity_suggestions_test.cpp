/*
 * Checks the entity suggestions drawn from a file's stored text chunks. Candidates come back with
 * the highest confidence first, after a minimum confidence and an optional list of types have been
 * applied. The last test runs the confidence filter alone, without a database.
 */
#include "db/graph/entity_suggestions.hpp"

#include <gtest/gtest.h>

#include "support/graph_test_support.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

class SuggestionsTest : public test_support::GraphTest {
 protected:
  // Flattens the candidates in the order returned, so one string comparison covers names, types,
  // confidences and sorting. Arguments left out are passed on as nullopt.
  std::string names(const std::string& filename, std::optional<double> minimum = std::nullopt,
                    std::optional<std::vector<std::string>> types = std::nullopt) {
    auto r = db::suggest_entities_for_file(db_path_, filename, minimum, types);
    EXPECT_TRUE(r.has_value());
    if (!r) return "<error>";
    EXPECT_EQ((*r)["filename"], filename);
    std::string out;
    for (const auto& c : (*r)["candidates"]) {
      out += c["name"].get<std::string>() + "/" + c["type"].get<std::string>() + "/" +
             util::format_double(c["confidence"].get<double>()) + "; ";
    }
    return out;
  }
};

TEST_F(SuggestionsTest, NoChunksGivesNoCandidates) {
  auto r = db::suggest_entities_for_file(db_path_, "missing.md", 0.0, std::vector<std::string>{"Skill"});
  EXPECT_EQ(util::dump_json(*r), R"({"filename":"missing.md","candidates":[]})");
}

TEST_F(SuggestionsTest, DocumentWithoutSkillsSection) {
  // Known skills are found inside longer words and regardless of case, so javascript gives both
  // Java and JavaScript, and nosql both SQL and NoSQL.
  insert_chunk("c1", "/v/notes/plan.md", "Grace Hopper\nWe use javascript and nosql");
  insert_chunk("c2", "/v/notes/plan.md", "Worked at Acme Corp");
  EXPECT_EQ(names("plan.md"),
            "Grace Hopper/Person/0.98; Worked at Acme Corp/Organization/0.9; Acme Corp/Organization/0.75; "
            "Java/Skill/0.6; JavaScript/Skill/0.6; SQL/Skill/0.6; NoSQL/Skill/0.6; ");
  EXPECT_EQ(names("plan.md", 0.7), "Grace Hopper/Person/0.98; Worked at Acme Corp/Organization/0.9; "
                                   "Acme Corp/Organization/0.75; ");
  EXPECT_EQ(names("plan.md", 1.0), "");
  EXPECT_EQ(names("plan.md", 0.75, std::vector<std::string>{"Organization"}),
            "Worked at Acme Corp/Organization/0.9; Acme Corp/Organization/0.75; ");  // the minimum itself stays
  // Type names are compared with exact case, so person finds nothing. An empty list allows no
  // type, whereas nullopt allows them all.
  EXPECT_EQ(names("plan.md", 0.0, std::vector<std::string>{"person"}), "");
  EXPECT_EQ(names("plan.md", 0.0, std::vector<std::string>{}), "");
}

TEST_F(SuggestionsTest, SkillsSectionAddsPatternTerms) {
  // With a Skills heading, Python scores 0.85 instead of the 0.6 seen for known skills without
  // one. PYTHON stays a separate candidate because of its spelling, and even the heading word is
  // suggested.
  insert_chunk("c1", "/v/a/cv.md", "Skills: Python, PYTHON, Kubernetes, C++ and Go");
  insert_chunk("c2", "/v/b/cv.md", "Docker");  // a second file whose path holds the name too
  EXPECT_EQ(names("cv.md", std::nullopt, std::vector<std::string>{"Skill"}),
            "Python/Skill/0.85; Skills/Skill/0.72; PYTHON/Skill/0.72; Kubernetes/Skill/0.72; Docker/Skill/0.72; ");
}

TEST(KeepConfidentSuggestions, MissingOrNonNumericConfidenceCountsAsZero) {
  std::vector<Json> candidates{Json::parse(R"({"name":"a","confidence":0.5})"), Json::parse(R"({"name":"b"})"),
                               Json::parse(R"({"name":"c","confidence":"0.9"})")};
  // A minimum of 0 keeps entries that count as zero. At 0.5 the text "0.9" is dropped, since it is
  // not read as a number.
  EXPECT_EQ(db::keep_confident_suggestions(candidates, 0.0).size(), 3u);
  auto kept = db::keep_confident_suggestions(candidates, 0.5);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["name"], "a");
}

}  // namespace
