/*
 * Feeds Markdown files with YAML front matter to process_concept_document and checks the entity,
 * the links and the text chunks that come of them. The fixture registers a vault folder in a
 * temporary database and passes a writer that only records the chunks, so no embedding is needed.
 * Entities and links are then read back from the database. Further tests cover a reserved id,
 * refused front matter, and files that belong to an existing task or outcome.
 */
#include "ingestion/index/concept_document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/files/watch_roots.hpp"
#include "db/graph/entities.hpp"
#include "db/graph/graph_health.hpp"
#include "db/schema.hpp"
#include "db/tasks/tasks.hpp"
#include "mirrors/tasks.hpp"
#include "support/db_fixture.hpp"
#include "util/yaml.hpp"

namespace ingestion {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ConceptLinks, ObjectIds) {
  EXPECT_EQ(concept_link_object_id("../topics/graphs.md"), "topics/graphs");
  // The leading "./" goes, and so does the ending, even when it is doubled. An id without either,
  // as in the next line, stays as it is.
  EXPECT_EQ(concept_link_object_id("./notes.md.md"), "notes");
  EXPECT_EQ(concept_link_object_id("concepts/neural-nets"), "concepts/neural-nets");
}

class ConceptDocument : public test_support::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::init_schema(db_path_));
    fs::create_directories(dir_ / "vault/concepts");
    // The entity ids expected in these tests are paths below this root without the extension:
    // vault/concepts/ml.md becomes concepts/ml.
    ASSERT_TRUE(db::add_watch_root(db_path_, (dir_ / "vault").string()));
  }
  // Records what would be stored, so the chunks can be checked.
  ingestion::ConceptChunkWriter recorder() {
    // The closure holds the fixture by pointer, so it must not outlive the test. Each call
    // overwrites what the last one recorded, and the count it returns is the one the caller gets
    // back as its result.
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
  // The type is not repeated in the metadata and the resource key is stored as "resources". The
  // other keys, including the unknown "owner", are kept in the order of the file.
  EXPECT_EQ(util::dump_json((**entity)["metadata"]),
            R"({"title":"Machine learning","tags":["ml"],"resources":[{"url":"https://x.test/p"}],"owner":"me"})");
  // A link takes its predicate from the braces after it and is a REFERENCES link without them. The
  // targets have gone through the same shortening as in the ObjectIds test.
  EXPECT_EQ(triples_of("concepts/ml"), "DESCRIBED_IN notes 1.0\nREFERENCES topics/graphs 1.0\n");
  EXPECT_EQ(progress.front(), "Parsing OKF document...");
  EXPECT_EQ(progress[1], "Creating entity for concept: concepts/ml");
  EXPECT_EQ(progress.back(), "Processing 2 markdown links...");
}

TEST_F(ConceptDocument, ReservedIdEmptyBodyAndParseFailure) {
  // Directly in the vault root, this file name yields the id profile-default, which is reserved.
  const fs::path profile = dir_ / "vault/profile-default.md";
  test_support::write_all(profile, "---\ntype: Note\n---\n");
  testing::internal::CaptureStderr();
  auto n = ingestion::process_concept_document(profile.string(), db_path_, [](const std::string&) {}, recorder());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n) << to_string(n.error());
  EXPECT_EQ(*n, 0u);  // an empty body stores nothing, and the file still succeeds
  // The refusal is only a warning on standard error; the call itself still succeeds.
  EXPECT_THAT(err, HasSubstr("Refusing to overwrite reserved entity id 'profile-default' from ingested file " +
                             profile.string()));

  const fs::path bad = dir_ / "vault/concepts/bad.md";
  test_support::write_all(bad, "---\ntitle: no type\n---\nbody\n");
  auto failed = process_concept_document(bad.string(), db_path_, [](const std::string&) {}, recorder());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "OKF parsing failed: YAML parsing failed: missing field `type`");
  // The error also carries the remembered flag, which a front matter without a type must set.
  EXPECT_TRUE(failed.error().remembered);
}

// Front matter of many keys: up to the YAML reader's bound every key reaches
// the entity in order; past it the file is refused at once and remembered.
TEST_F(ConceptDocument, FrontMatterKeysUpToTheBoundAndPastIt) {
  // The type line counts as one key, so the loop adds one fewer: note(3) writes type, key1 and
  // key2.
  const auto note = [](std::size_t keys) {
    std::string text = "---\ntype: Note\n";
    for (std::size_t i = 1; i < keys; ++i) text += "key" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
    return text + "---\nBody.\n";
  };
  const fs::path full = dir_ / "vault/concepts/full.md";
  test_support::write_all(full, note(util::yaml::kMaxKeys));
  auto n = process_concept_document(full.string(), db_path_, [](const std::string&) {}, recorder());
  ASSERT_TRUE(n) << to_string(n.error());
  auto entity = db::get_entity(db_path_, "concepts/full");
  ASSERT_TRUE(entity && *entity);
  const util::Json& metadata = (**entity)["metadata"];
  // One less than the bound, because type is counted as a key but is not part of the metadata.
  ASSERT_EQ(metadata.size(), util::yaml::kMaxKeys - 1);
  // First and last key together show that the order was kept and nothing was cut off at the end.
  EXPECT_EQ(metadata.begin().key(), "key1");
  EXPECT_EQ(metadata.back(), "value " + std::to_string(util::yaml::kMaxKeys - 1));

  const fs::path huge = dir_ / "vault/concepts/huge.md";
  test_support::write_all(huge, note(260'000));
  auto refused = process_concept_document(huge.string(), db_path_, [](const std::string&) {}, recorder());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "OKF parsing failed: YAML parsing failed: more than " +
                                         std::to_string(util::yaml::kMaxKeys) + " keys in its mappings at line " +
                                         std::to_string(util::yaml::kMaxKeys + 1) + " column 1");
  EXPECT_TRUE(refused.error().remembered);
  auto none = db::get_entity(db_path_, "concepts/huge");
  // The outer value says that the lookup worked and the inner one whether an entity was found.
  // Refused front matter leaves none behind.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A task's and an outcome's own files are their records' items in the graph:
// reading them makes no second entity, so the graph has no duplicate pair. A
// file in tasks/ that names no record is a concept like any other.
TEST_F(ConceptDocument, ATaskOrOutcomeFileIsItsRecordNotASecondEntity) {
  const std::string vault = (dir_ / "vault").string();
  auto task = db::tasks::create_task(db_path_, {.title = "Call the harbour office"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(task) << db::db_error_message(task.error());
  const std::string task_id = (*task)["id"].get<std::string>();
  // The same values as passed to record_outcome below; the file writer takes them as one JSON
  // object.
  const util::Json args = {
      {"task_id", task_id}, {"outcome_type", "Call"}, {"title", "Called the office"}, {"date", "2025-04-02"}};
  auto outcome = db::tasks::record_outcome(db_path_, task_id, "Call", "Called the office", std::nullopt, "2025-04-02",
                                           std::nullopt, std::nullopt);
  ASSERT_TRUE(outcome) << db::db_error_message(outcome.error());
  const std::string outcome_id = (*outcome)["outcome_id"].get<std::string>();
  auto task_file = mirrors::write_task_file(vault, *task);
  auto outcome_file = mirrors::write_outcome_file(vault, outcome_id, args, "Call the harbour office");
  ASSERT_TRUE(task_file && outcome_file);
  // The inner query sorts the ids, so two results can be compared as plain strings.
  const auto entities = [&] {
    return scalar(
        "SELECT group_concat(entity_id, ' ') FROM (SELECT entity_id FROM entities "
        "WHERE entity_type IN ('Task', 'Outcome') ORDER BY entity_id)");
  };
  const std::string before = entities();
  // Creating the records has already put one entity for each into the graph, before any file is
  // read.
  EXPECT_EQ(before, outcome_id + " " + task_id);
  for (const auto& file : {*task_file, *outcome_file}) {
    auto n = process_concept_document(
        file, db_path_, [](const std::string&) {}, recorder());
    ASSERT_TRUE(n) << to_string(n.error());
    // The text of both files is still handed on as chunks; it is only the entity that is not made
    // again.
    EXPECT_GT(*n, 0u) << file;
  }
  EXPECT_EQ(entities(), before);
  auto health = db::get_graph_health(db_path_);
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["possible_duplicate_cluster_count"], 0) << util::dump_json(*health);

  // The folder and the type are those of a task, but no record has this name, so the file gets an
  // entity of its own.
  const fs::path own_note = dir_ / "vault/tasks/my-list.md";
  test_support::write_all(own_note, "---\ntype: Task\ntitle: My list\n---\nThings.\n");
  ASSERT_TRUE(process_concept_document(
      own_note.string(), db_path_, [](const std::string&) {}, recorder()));
  auto entity = db::get_entity(db_path_, "tasks/my-list");
  ASSERT_TRUE(entity && *entity);
  EXPECT_EQ((**entity)["display_name"], "My list");
}

}  // namespace
}  // namespace ingestion
