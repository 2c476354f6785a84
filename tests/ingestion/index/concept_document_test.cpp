#include "ingestion/index/concept_document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/files/watch_roots.hpp"
#include "db/graph/entities.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace ingestion {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ConceptLinks, ObjectIds) {
  EXPECT_EQ(concept_link_object_id("../topics/graphs.md"), "topics/graphs");
  EXPECT_EQ(concept_link_object_id("./notes.md.md"), "notes");
  EXPECT_EQ(concept_link_object_id("concepts/neural-nets"), "concepts/neural-nets");
}

class ConceptDocument : public test_support::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::init_schema(db_path_));
    fs::create_directories(dir_ / "vault/concepts");
    ASSERT_TRUE(db::add_watch_root(db_path_, (dir_ / "vault").string()));
  }
  // Records what would be stored, so the chunks can be checked.
  ingestion::ConceptChunkWriter recorder() {
    return [this](const std::vector<std::string>& chunks) -> vault::IngestionResult<std::size_t> {
      stored_ = chunks;
      return chunks.size();
    };
  }
  std::vector<std::string> stored_;
};

TEST_F(ConceptDocument, EntityChunksAndLinks) {
  const fs::path file = dir_ / "vault/concepts/ml.md";
  test_support::write_all(file,
                          "---\ntype: Skill\ntitle: Machine learning\ntags: [ml]\nresource:\n  - url: https://x.test/p\n"
                          "owner: me\n---\nLearning from data. See [graphs](../topics/graphs.md) and "
                          "[notes](./notes.md.md){predicate=DESCRIBED_IN}.\n");
  std::vector<std::string> progress;
  auto n = ingestion::process_concept_document(file.string(), db_path_, [&](const std::string& m) { progress.push_back(m); },
                                    recorder());
  ASSERT_TRUE(n) << to_string(n.error());
  EXPECT_EQ(*n, 1u);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_THAT(stored_[0], HasSubstr("Learning from data."));

  auto entity = db::get_entity(db_path_, "concepts/ml");
  ASSERT_TRUE(entity && *entity);
  EXPECT_EQ((**entity)["display_name"], "Machine learning");
  EXPECT_EQ(util::dump_json((**entity)["metadata"]),
            R"({"title":"Machine learning","tags":["ml"],"resources":[{"url":"https://x.test/p"}],"owner":"me"})");
  EXPECT_EQ(triples_of("concepts/ml"), "DESCRIBED_IN notes 1.0\nREFERENCES topics/graphs 1.0\n");
  EXPECT_EQ(progress.front(), "Parsing OKF document...");
  EXPECT_EQ(progress[1], "Creating entity for concept: concepts/ml");
  EXPECT_EQ(progress.back(), "Processing 2 markdown links...");
}

TEST_F(ConceptDocument, ReservedIdEmptyBodyAndParseFailure) {
  const fs::path profile = dir_ / "vault/profile-default.md";
  test_support::write_all(profile, "---\ntype: Note\n---\n");
  testing::internal::CaptureStderr();
  auto n = ingestion::process_concept_document(profile.string(), db_path_, [](const std::string&) {}, recorder());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n) << to_string(n.error());
  EXPECT_EQ(*n, 0u);  // an empty body stores nothing, and the file still succeeds
  EXPECT_THAT(err, HasSubstr("Refusing to overwrite reserved entity id 'profile-default' from ingested file " +
                             profile.string()));

  const fs::path bad = dir_ / "vault/concepts/bad.md";
  test_support::write_all(bad, "---\ntitle: no type\n---\nbody\n");
  auto failed = process_concept_document(bad.string(), db_path_, [](const std::string&) {}, recorder());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "OKF parsing failed: YAML parsing failed: missing field `type`");
}

}  // namespace
}  // namespace ingestion
