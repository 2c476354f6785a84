/*
 * Checks how the extraction config is parsed, validated and found on disk. The first tests pass
 * JSON text straight to the parser and compare exact error texts or parsed fields, and then the
 * warnings about undeclared entity types are compared. The later tests use a fixture that points
 * the environment variables and the working directory into a temporary folder, so the search for a
 * config file meets just the files a test has put there. The search takes the first candidate that
 * exists, and an error in that file ends the load instead of moving on to the next one.
 */
#include "ingestion/entities/extraction_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Positions name the last character read when the problem was noticed. A missing field is noticed
// at the closing brace, so "{}" gives column 2, while a repeated key is noticed at the closing
// quote of its second occurrence, column 35. Lines count from 1, and the column starts again after
// a line break. "{} x" lacks the fields too, but the trailing text is what gets reported.
TEST(ExtractionConfigReader, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `entity_types` at line 1 column 2"},
      {"{\"entity_types\": [], \"relationships\": []}", "missing field `extraction_settings` at line 1 column 41"},
      {"{\"entity_types\": [], \"entity_types\": []}", "duplicate field `entity_types` at line 1 column 35"},
      {"[]", "invalid length 0, expected struct EntityExtractionConfig with 3 elements at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct EntityExtractionConfig at line 1 column 1"},
      {"{\"entity_types\": [\"Person\"], \"relationships\": [], \"extraction_settings\": {}}",
       "invalid type: string \"Person\", expected struct EntityTypeConfig at line 1 column 26"},
      {"{\"entity_types\": [[\"Person\", []]], \"relationships\": [], \"extraction_settings\": {}}",
       "invalid length 2, expected struct EntityTypeConfig with 4 elements at line 1 column 32"},
      {"{\"entity_types\": [], \"relationships\": [{\"name\": \"R\"}], \"extraction_settings\": {}}",
       "missing field `subject_type` at line 1 column 52"},
      {"{\"entity_types\": [], \"relationships\": [],\n \"extraction_settings\": {\"fast_only\": \"yes\"}}",
       "invalid type: string \"yes\", expected a boolean at line 2 column 43"},
      {"{\"entity_types\": [], \"relationships\": [], \"extraction_settings\": 1.5}",
       "invalid type: floating point `1.5`, expected struct ExtractionSettings at line 1 column 68"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = ingestion::parse_extraction_config(c.text);
    // Has to be an ASSERT, since reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Unknown keys are skipped, even when repeated, whereas a repeated known key is an error. A struct
// may also be written as an array with its fields in declaration order, null means the same as
// leaving an optional field out, and the integer 1 is accepted for a floating-point setting.
TEST(ExtractionConfigReader, OptionalFormsAndUnknownKeys) {
  auto r = ingestion::parse_extraction_config(R"({
    "version": 2, "version": 3,
    "entity_types": [{"id": "Tool", "patterns": ["uses"], "examples": null, "note": 1},
                     ["Skill", ["knows"], ["Rust"], null]],
    "relationships": [["USES", "Person", "Tool", ["uses"]]],
    "extraction_settings": {"confidence_threshold": 1, "llm_model": null, "extra": {}}
  })");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->entity_types.size(), 2u);
  EXPECT_FALSE(r->entity_types[0].examples.has_value());
  EXPECT_EQ(r->entity_types[1].examples, std::vector<std::string>{"Rust"});
  // Third position in the array form: name, subject type, object type, patterns.
  EXPECT_EQ(r->relationships[0].object_type, "Tool");
  EXPECT_EQ(r->extraction_settings.confidence_threshold, 1.0);
  EXPECT_FALSE(r->extraction_settings.llm_model.has_value());
  EXPECT_FALSE(r->extraction_settings.fast_only.has_value());
}

TEST(ExtractionConfigReader, DefaultConfiguration) {
  auto r = ingestion::parse_extraction_config(ingestion::default_extraction_config_text());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->entity_types.size(), 4u);
  EXPECT_EQ(r->entity_types[1].examples->front(), "Apple");
  ASSERT_EQ(r->relationships.size(), 5u);
  EXPECT_EQ(r->relationships[1].patterns[3], "spent.*years at");
  EXPECT_EQ(r->extraction_settings.llm_endpoint, "http://localhost:1234/v1/chat/completions");
  EXPECT_EQ(r->extraction_settings.llm_cost_limit, "$1.00");
  // Silence here means that the relationships of the built-in config refer to entity types it
  // declares itself.
  testing::internal::CaptureStderr();
  ingestion::warn_unknown_relationship_types(*r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Type names are compared with their case, so "person" does not match the declared "Person". The
// two sides are checked separately, subject first: KNOWS gets one warning, OWNS gets two.
TEST(ExtractionConfigReader, ConsistencyWarnings) {
  ingestion::EntityExtractionConfig config;
  config.entity_types.push_back({"Person", {}, std::nullopt, std::nullopt});
  config.relationships.push_back({"KNOWS", "person", "Person", {}});
  config.relationships.push_back({"OWNS", "Thing", "Asset", {}});
  testing::internal::CaptureStderr();
  ingestion::warn_unknown_relationship_types(config);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Velmorant] Warning: Relationship KNOWS references unknown subject type: person\n"
            "[Velmorant] Warning: Relationship OWNS references unknown subject type: Thing\n"
            "[Velmorant] Warning: Relationship OWNS references unknown object type: Asset\n");
}

// Gives each test its own home, config and working directories. The process-wide state it changes
// has to be put back, or later tests in the same binary would run in the wrong place.
class ExtractionConfigLoad : public testing::Test {
 protected:
  // USERPROFILE is unset so that a value from the machine running the tests cannot supply a home
  // path. Only the working directory is created here, because the process has to enter it; put()
  // creates the others on demand.
  ExtractionConfigLoad()
      : xdg_("XDG_CONFIG_HOME", (dir_ / "xdg").string()),
        home_("HOME", (dir_ / "home").string()),
        profile_("USERPROFILE", std::nullopt),
        old_cwd_(fs::current_path()) {
    fs::create_directories(dir_ / "cwd");
    fs::current_path(dir_ / "cwd");
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time dir_ goes away.
  ~ExtractionConfigLoad() override { fs::current_path(old_cwd_); }
  void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test_support::write_all(path, text);
  }
  // The type is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  std::string minimal(const std::string& type) {
    return R"({"entity_types":[{"id":")" + type + R"(","patterns":[]}],"relationships":[],"extraction_settings":{}})";
  }

  // Must stay the first member: members are initialized in declaration order, and xdg_ and home_
  // build their paths from it.
  TempDir dir_;
  ScopedEnv xdg_, home_, profile_;
  fs::path old_cwd_;
};

TEST_F(ExtractionConfigLoad, CandidatesInOrder) {
  auto candidates = ingestion::extraction_config_candidates();
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0].path, (dir_ / "xdg" / "velmorant" / "velmorant_config.json").string());
  EXPECT_EQ(candidates[1].path, (dir_ / "home").string() + "/.velmorant/config.json");
  // Only the label is compared, because the path depends on where the test binary lies.
  EXPECT_EQ(candidates[2].label, "executable dir");
  EXPECT_EQ(candidates[3].path, "velmorant_config.json");
  {
    // An empty HOME still counts as set and is joined with the suffix as it stands, which gives a
    // path at the root.
    ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(ingestion::extraction_config_candidates()[1].path, "/.velmorant/config.json");
  }
  // With HOME unset, USERPROFILE supplies the home path instead.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", "/users/dana");
  EXPECT_EQ(ingestion::extraction_config_candidates()[1].path, "/users/dana/.velmorant/config.json");
}

// Files exist for the first and the last candidate. The first one wins, and once it is removed the
// search falls through to the relative path in the working directory.
TEST_F(ExtractionConfigLoad, FirstExistingCandidateWins) {
  put(dir_ / "xdg" / "velmorant" / "velmorant_config.json", minimal("First"));
  put(dir_ / "cwd" / "velmorant_config.json", minimal("Fourth"));
  testing::internal::CaptureStdout();
  auto config = ingestion::load_extraction_config();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Velmorant] Loading extraction config from: " +
                (dir_ / "xdg" / "velmorant" / "velmorant_config.json").string() + " (OS config dir)\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->entity_types[0].id, "First");

  fs::remove(dir_ / "xdg" / "velmorant" / "velmorant_config.json");
  testing::internal::CaptureStdout();
  config = ingestion::load_extraction_config();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Velmorant] Loading extraction config from: velmorant_config.json (CWD (legacy))\n");
  EXPECT_EQ(config->entity_types[0].id, "Fourth");
}

// A folder at a candidate's path counts as existing, so the load fails there although a valid file
// waits in the working directory. The same holds for a file that does not parse.
TEST_F(ExtractionConfigLoad, AFolderOrABadFileFailsTheLoad) {
  fs::create_directories(dir_ / "home" / ".velmorant" / "config.json");
  put(dir_ / "cwd" / "velmorant_config.json", minimal("Fourth"));
  testing::internal::CaptureStdout();
  auto config = ingestion::load_extraction_config();
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(), "Is a directory (os error 21)");

  // fs::remove deletes a folder only when it is empty, as this one is. It has to go before a file
  // can take the same path.
  fs::remove(dir_ / "home" / ".velmorant" / "config.json");
  put(dir_ / "home" / ".velmorant" / "config.json", "{}");
  testing::internal::CaptureStdout();
  config = ingestion::load_extraction_config();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(config.error(), "missing field `entity_types` at line 1 column 2");
}

// Finding no file is a normal case: it is noted on stdout, not stderr, and the built-in config
// with its four entity types is returned.
TEST_F(ExtractionConfigLoad, NoFileGivesTheDefault) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto config = ingestion::load_extraction_config();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Velmorant] No user config found, using default schema\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->entity_types.size(), 4u);
}

}  // namespace
