/*
 * Runs the seeding of profile.md against a fresh database and an empty vault folder, then checks
 * the files left behind and the console output. Each seeding test arranges the vault first and
 * calls the seeding once, because what already lies there decides between writing a new file,
 * moving a renamed one back and doing nothing. The last test skips the seeding: it stores awkward
 * metadata, writes the file straight from the returned entity and lets yaml-cpp parse it, so
 * quoting is judged by an independent reader.
 */
#include "mirrors/profile_seed.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "db/graph/profile.hpp"
#include "db/schema.hpp"
#include "mirrors/profile.hpp"
#include "support/db_fixture.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

class ProfileSeedTest : public test_support::DbTest {
 protected:
  // The fixture stops here if the database cannot be set up; otherwise a later failure would look
  // like a seeding fault.
  void SetUp() override {
    ASSERT_TRUE(db::init_database(db_path_).has_value());
    fs::create_directory(vault_);
  }
  // Returns stdout followed by stderr, so an empty string means the seeding was silent on both
  // streams.
  std::string seed() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mirrors::seed_profile_md(vault_.string(), db_path_);
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  }
  // The base class is constructed before this member, so dir_ is ready when the path is built; the
  // folder itself appears only in SetUp.
  fs::path vault_ = dir_ / "vault";
};

const std::string kRenamed = "---\ntype: User_Profile\ndisplay_name: Dana\n---\n\nHello\n";

TEST_F(ProfileSeedTest, WritesTheFileFromTheProfileWhenMissing) {
  test_support::write_all(vault_ / "notes.md", "---\ntype: user_profile\n---\nbody\n");  // other case: not chosen
  fs::create_directories(vault_ / "sub");
  test_support::write_all(vault_ / "sub" / "Me.md", kRenamed);  // not at the top level
  EXPECT_EQ(seed(), "");
  const std::string text = test_support::read_all(vault_ / "profile.md");
  // The name comes from the profile in the new database, not from the Dana file in the subfolder.
  EXPECT_TRUE(text.starts_with("---\ntype: User_Profile\ndisplay_name: My Profile\n")) << text;
  EXPECT_TRUE(fs::exists(vault_ / "sub" / "Me.md"));
}

TEST_F(ProfileSeedTest, MovesARenamedCopyBack) {
  test_support::write_all(vault_ / "My Profile.md", kRenamed);
  EXPECT_EQ(seed(), "[Velmorant] Recovered profile.md — found it renamed to '" + (vault_ / "My Profile.md").string() +
                        "', restored the canonical filename\n");
  // The content must survive byte for byte, which shows that the file was moved and not written
  // anew from the database.
  EXPECT_EQ(test_support::read_all(vault_ / "profile.md"), kRenamed);
  EXPECT_FALSE(fs::exists(vault_ / "My Profile.md"));
}

TEST_F(ProfileSeedTest, AnythingAtThePathStopsSeeding) {
  // A directory already takes the name, so the seeding must neither replace it nor bring back
  // Me.md, which would qualify if the name were free.
  fs::create_directory(vault_ / "profile.md");
  test_support::write_all(vault_ / "Me.md", kRenamed);
  EXPECT_EQ(seed(), "");
  EXPECT_TRUE(fs::is_directory(vault_ / "profile.md"));
  EXPECT_TRUE(fs::exists(vault_ / "Me.md"));
}

TEST_F(ProfileSeedTest, DatabaseFailureIsReported) {
  const std::string out = [&] {
    testing::internal::CaptureStderr();
    // The parent folder of this database path does not exist, and SQLite does not create folders,
    // so the open fails.
    mirrors::seed_profile_md(vault_.string(), (dir_ / "missing" / "x.db").string());
    return testing::internal::GetCapturedStderr();
  }();
  EXPECT_TRUE(out.starts_with("[Velmorant] Could not load profile entity to seed profile.md: Database connection "
                              "failed: "))
      << out;
}

// What a YAML reader gets back from profile.md: every string value and every
// key as written, even keys and values that are not plain scalars.
TEST_F(ProfileSeedTest, ProfileFileReadsBackAsTheSameStrings) {
  // Inside the raw string \n and \t are JSON escapes, so the parsed keys and values hold real line
  // breaks and tabs. Unquoted, several would change meaning in YAML: "~" would be null and " #b" a
  // comment.
  const Json metadata = Json::parse(R"({
    "role": "yes: no", "focus_areas": "first\nsecond", "about": "ignored in the front matter",
    "team": "R&D", "motto": " padded ", "count": "42", "quote": "it's \"fine\"", "hash": "a #b",
    "key: with colon": "v1", "- dash": "v2", "#hash": "v3", "[list]": "v4", "'q'": "v5", "": "v6",
    "multi\nline": "v7", "tabbed\tvalue": "x\ty", "trail\n": "ends with a break\n", "null": "~"
  })");
  auto entity = db::update_profile_entity(db_path_, "Dana: the \"Great\"", metadata);
  ASSERT_TRUE(entity.has_value());
  ASSERT_TRUE(mirrors::write_profile_file(vault_.string(), *entity).has_value());
  const std::string text = test_support::read_all(vault_ / "profile.md");
  // The search starts at 4 to step over the opening "---\n". The hit is the line break before the
  // closing dashes, so close - 4 is the length of the YAML alone.
  const auto close = text.find("\n---\n", 4);
  ASSERT_NE(close, std::string::npos);
  YAML::Node front;
  ASSERT_NO_THROW(front = YAML::Load(text.substr(4, close - 4))) << text;
  ASSERT_TRUE(front.IsMap());
  EXPECT_EQ(front["type"].as<std::string>(), "User_Profile");
  EXPECT_EQ(front["display_name"].as<std::string>(), "Dana: the \"Great\"");
  std::size_t keys = 0;
  // Counting entries catches a key written twice or split in two, which the lookups by name below
  // would miss. The 18 metadata keys give 18 - 1 + 2 = 19.
  for (const auto& entry : front) {
    ++keys;
    (void)entry;
  }
  EXPECT_EQ(keys, metadata.size() - 1 + 2) << text;  // minus about, plus type and display_name
  for (const auto& [key, value] : metadata.items()) {
    if (key == "about") continue;
    ASSERT_TRUE(front[key]) << "key lost: " << key << "\n" << text;
    EXPECT_EQ(front[key].as<std::string>(), value.get<std::string>()) << key << "\n" << text;
  }
}

}  // namespace
