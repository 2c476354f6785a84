/*
 * Pins down the exact text of profile.md, from single YAML values up to the whole file. The first
 * test covers the choice of scalar style on its own; the others pass entities, taken from a
 * database or built by hand, through the file writer and compare what is read back from disk.
 * Metadata strings become front matter lines, while the about text becomes the body below it. The
 * vault folder has to exist before a write, and the fixture creates it.
 */
#include "mirrors/profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/graph/entities.hpp"
#include "db/graph/profile.hpp"
#include "support/graph_test_support.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

// These lines stand before the closing dashes, so they are part of the front matter, where YAML
// readers skip them as comments.
const std::string kComments =
    "# Velmorant uses this file to know who you are — connected agents read it\n"
    "# before answering questions about you. `role` and `focus_areas` are\n"
    "# suggestions; add any other field you want. Write freely below about\n"
    "# yourself, then save — Velmorant picks up the change automatically.\n";

TEST(MarkdownText, ValueForms) {
  struct Case {
    const char* text;
    const char* form;
  };
  // Text stays plain unless YAML would read it as something else: "it's C#" is safe because no
  // space precedes the #, but "it's #1" needs quotes, with the inner quote doubled. Line breaks
  // select a block, where "|-" drops the final break and "|" keeps it. "|2-" states the
  // indentation because the text itself starts with spaces. A space before a line break, or a
  // control character, forces double quotes with escapes.
  const Case cases[] = {
      {"Engineer", "Engineer"},
      {"R&D", "R&D"},
      {"", "''"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"42", "'42'"},
      {"1.5", "'1.5'"},
      {"-7", "'-7'"},
      {"yes: no", "'yes: no'"},
      {"it's C#", "it's C#"},
      {"it's #1", "'it''s #1'"},
      {"a #b", "'a #b'"},
      {" padded ", "' padded '"},
      {"- item", "'- item'"},
      {"[x]", "'[x]'"},
      {"'q'", "'''q'''"},
      {"first\nsecond", "|-\n  first\n  second"},
      {"ends\n", "|\n  ends"},
      {"  indented\nnext", "|2-\n    indented\n  next"},
      {"trailing \nspace", "\"trailing \\nspace\""},
      {"bell\x07", "\"bell\\x07\""},
      {"Zoë — ü", "Zoë — ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(mirrors::markdown_text(c.text), c.form) << c.text;
}

class ProfileFileTest : public test_support::GraphTest {
 protected:
  std::string vault() { return (dir_ / "vault").string(); }
  // The base SetUp runs first, since the tests read the profile from the database it prepares.
  void SetUp() override {
    GraphTest::SetUp();
    std::filesystem::create_directory(dir_ / "vault");
  }
  std::string write(const Json& entity) {
    auto path = mirrors::write_profile_file(vault(), entity);
    EXPECT_TRUE(path.has_value()) << (path ? "" : path.error());
    return test_support::read_all(dir_ / "vault" / "profile.md");
  }
};

TEST_F(ProfileFileTest, FreshProfileBytes) {
  auto entity = db::get_entity(db_path_, "profile-default");
  // Two checks are needed: the outer one for a failed query, the inner one for an entity that was
  // not found.
  ASSERT_TRUE(entity && *entity);
  EXPECT_EQ(write(**entity), "---\ntype: User_Profile\ndisplay_name: My Profile\nrole: ''\nfocus_areas: ''\n\n" +
                                 kComments + "---\n\n(Nothing written yet.)\n");
}

TEST_F(ProfileFileTest, MetadataLinesBodyAndUnchangedFileIsNotRewritten) {
  // The number under age leaves no line in the expected text, because only string values are
  // written. The absent focus_areas still gets an empty line, and about moves into the body.
  auto entity = db::update_profile_entity(
      db_path_, "Example User",
      Json::parse(R"({"role":"Engineer","about":"Likes maps.","team":"R&D","age":42,"type":"Human",)"
                  R"("key: x":"v","":"empty key","multi\nline":"m"})"));
  ASSERT_TRUE(entity.has_value());
  const std::string text = write(*entity);
  EXPECT_EQ(text, "---\ntype: User_Profile\ndisplay_name: Example User\nrole: Engineer\nfocus_areas: ''\n"
                  "team: R&D\ntype: Human\n'key: x': v\n'': empty key\n\"multi\\nline\": m\n\n" +
                      kComments + "---\n\nLikes maps.\n");

  // Same bytes: the file is left alone (its modification time stays).
  const auto path = dir_ / "vault" / "profile.md";
  const auto before = std::filesystem::last_write_time(path);
  // Setting the time back an hour makes a rewrite visible even where the file system keeps coarse
  // timestamps.
  std::filesystem::last_write_time(path, before - std::chrono::hours(1));
  write(*entity);
  EXPECT_EQ(std::filesystem::last_write_time(path), before - std::chrono::hours(1));
}

TEST_F(ProfileFileTest, AboutRoleAndFocusForms) {
  struct Case {
    const char* metadata;
    const char* fields;  // role and focus_areas lines
    const char* body;
  };
  // Only an empty or absent about gives the placeholder; spaces around a text are kept. A role
  // that is not a string counts as empty, so 42 gives role: ''.
  const Case cases[] = {
      {R"({"about":""})", "role: ''\nfocus_areas: ''\n", "(Nothing written yet.)"},
      {R"({"about":"  spaced  "})", "role: ''\nfocus_areas: ''\n", "  spaced  "},
      {R"({"role":42,"focus_areas":"ML"})", "role: ''\nfocus_areas: ML\n", "(Nothing written yet.)"},
      {R"({"role":"first\nsecond"})", "role: |-\n  first\n  second\nfocus_areas: ''\n", "(Nothing written yet.)"},
  };
  for (const auto& c : cases) {
    Json entity = Json::parse(R"({"entity_id":"profile-default","display_name":"Dana"})");
    entity["metadata"] = Json::parse(c.metadata);
    EXPECT_EQ(write(entity), std::string("---\ntype: User_Profile\ndisplay_name: Dana\n") + c.fields + "\n" +
                                 kComments + "---\n\n" + c.body + "\n")
        << c.metadata;
  }
}

TEST_F(ProfileFileTest, WriteFailureIsReported) {
  // The writer does not create the vault folder; the system's error text is passed on after its
  // own prefix.
  auto r = mirrors::write_profile_file((dir_ / "no-such-vault").string(), Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to write profile file: No such file or directory");
}

}  // namespace
