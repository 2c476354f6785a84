/*
 * Checks how a résumé is recognized and how its person is linked into the knowledge graph. The
 * first tests cover the text helpers: detection by file name or section words, word splitting, and
 * reading a person's name from the file name. The fixture tests then run the linking against a
 * real database and read back the entities and triples it wrote. The schema has to be set up
 * before anything is linked.
 */
#include "ingestion/entities/resume_detection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/graph/entities.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace ingestion {
namespace {

using namespace resume_detection;

TEST(ResumeDetection, ByFileNameOrSections) {
  struct Case {
    const char* file;
    const char* text;
    bool resume;
  };
  // One signal in the file name is enough, whatever the text says. Without it, two different
  // section words are enough and one is not, so "work history" written three times does not
  // qualify. Letter case does not matter.
  const Case cases[] = {
      {"Lena_Holt_Resume.pdf", "", true},
      {"my-cv.pdf", "", true},
      {"Curriculum Vitae - Omar.docx", "", true},
      {"resume2024.pdf", "", false},         // not the whole word
      {"Curriculum_Vitae.pdf", "", false},   // the underscore is not a space
      {"notes.txt", "EXPERIENCE\nAcme\nSkills: C++", true},
      {"notes.txt", "education only", false},
      {"notes.txt", "work history, work history and work history", false},  // counts once
      {".cv", "", true},                      // a leading dot keeps the whole name as stem
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_resume(c.file, c.text), c.resume) << c.file << " / " << c.text;
}

// A letter or digit next to the word makes it a different word, while a space or hyphen ends it.
// Splitting happens where a lower-case letter is followed by a capital, so "LenaHoltCV" gives
// three words but "CVLena" stays whole.
TEST(ResumeDetection, WordsAndNames) {
  EXPECT_TRUE(contains_word("lena holt-cv 2024", "cv"));
  EXPECT_FALSE(contains_word("cvs and cv2", "cv"));
  EXPECT_EQ(split_words("LenaHoltCV"), (std::vector<std::string>{"Lena", "Holt", "CV"}));
  EXPECT_EQ(split_words("CVLena"), (std::vector<std::string>{"CVLena"}));
  EXPECT_EQ(split_words("ÉvaNagy"), (std::vector<std::string>{"Éva", "Nagy"}));

  struct Case {
    const char* file;
    std::optional<std::string> name;
  };
  // The résumé words, the year and "final" are dropped, and what remains must look like a name:
  // one word is too few and five are too many. Words are capitalized again with the rest in lower
  // case, which turns "O'Dell" into "O'dell".
  const Case cases[] = {
      {"Lena_Holt_Resume_2024.pdf", "Lena Holt"},
      {"OmarReyesCV.docx", "Omar Reyes"},
      {"O'Dell-Kate-CV-final.pdf", "O'dell Kate"},
      {"éva nagy cv.pdf", "Éva Nagy"},
      {"resume.pdf", std::nullopt},
      {"Holt_CV.pdf", std::nullopt},
      {"Lena_Holt.pdf", std::nullopt},  // no résumé word in the name
      {"a_b_c_d_e_cv.pdf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_filename(c.file), c.name) << c.file;
}

class ResumeLinking : public test_support::DbTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on a database
  // without tables.
  void SetUp() override { ASSERT_TRUE(db::init_schema(db_path_)); }
};

TEST_F(ResumeLinking, PersonFromFileNameWithEmployers) {
  const std::string text =
      "Lena Holt\nSenior engineer\n\nExperience\nEngineer at Birch Tools Corp. (2019-2024)\nIntern at Ferrow "
      "Labs Inc.\nSkills: C++\n";
  link_resume_entities(db_path_, "/vault/cv/Lena_Holt_Resume.pdf", text);

  auto person = db::get_entity(db_path_, "person-lena-holt");
  // Two layers are checked: the query succeeded, and it found a row.
  ASSERT_TRUE(person && *person);
  EXPECT_EQ((**person)["entity_type"], "Person");
  EXPECT_EQ(util::dump_json((**person)["metadata"]), R"({"source":"resume_ingestion","detected_via":"filename"})");
  const std::string links = triples_of("person-lena-holt");
  EXPECT_THAT(links, ::testing::HasSubstr("AUTHOR_OF Lena_Holt_Resume.pdf 0.9\n"));
  // Just the prefix of the organization id is compared, so the exact id built from the employer's
  // name stays open.
  EXPECT_THAT(links, ::testing::HasSubstr("WORKS_FOR organization-"));
}

// The person already stored under another id is found by name, so no second entity
// "person-lena-holt" may appear. The notes file mentions the same person but is not a résumé, so
// it gets no link.
TEST_F(ResumeLinking, KnownPersonIsReusedAndOtherDocumentsAreLeftAlone) {
  ASSERT_TRUE(db::upsert_entity(db_path_, "person-lena", "Person", "Lena Holt", util::Json::object()));
  link_resume_entities(db_path_, "/vault/Lena_Holt_CV.pdf", "About Lena Holt. Education and skills.");
  EXPECT_THAT(triples_of("person-lena"), ::testing::HasSubstr("AUTHOR_OF Lena_Holt_CV.pdf 0.9"));
  auto fresh = db::get_entity(db_path_, "person-lena-holt");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);

  link_resume_entities(db_path_, "/vault/notes.md", "Grocery list: apples. Mentions Lena Holt.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM knowledge_graph WHERE object_id = 'notes.md'"), "0");
}

}  // namespace
}  // namespace ingestion
