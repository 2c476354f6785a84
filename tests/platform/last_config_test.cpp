/*
 * Checks how the last used configuration is located, saved, updated and parsed. The fixture points
 * the base folder at a temporary one through the environment, so the save, load and persist calls,
 * which take no path, work on files the test can read and write directly. Saving merges new values
 * with flags from the old file and may set the old bytes aside as a previous copy. The parse tests
 * at the end need no files and fix which texts count as a configuration.
 */
#include "platform/last_config.hpp"

#include <gtest/gtest.h>

#include "platform/known_folders.hpp"
#include "support/test_support.hpp"

namespace {

using platform::LastKnownConfig;
using test_support::read_all;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_all;

namespace fs = std::filesystem;

// Member order matters: `env` takes its value from `base`, and the paths build on each other, so
// each member must be declared after those it uses. None of the folders below `base` are made
// here; a test that needs an old file creates `settings` first.
class LastConfigTest : public ::testing::Test {
 protected:
  TempDir base;
  ScopedEnv env{"VELMORANT_CONFIG_DIR", base.path().string()};
  fs::path settings = base.path() / "VelmorantVault";
  fs::path file = settings / "last_config.json";
  fs::path previous = settings / "last_config.previous.json";
};

TEST(ConfigBaseDir, FollowsOverrideThenDataHomeThenCurrentFolder) {
  struct Case {
    std::optional<std::string> override_dir, xdg_data, home;
    std::string expected;
  };
  // Rows run from the strongest source to the weakest. In the fourth, the relative XDG value is
  // passed over and HOME decides, so the file is expected at
  // /home/u/.local/share/VelmorantVault/last_config.json.
  const Case cases[] = {
      {"/srv/velmorant", "/xdg", "/home/u", "/srv/velmorant"},
      {"", "/xdg", "/home/u", ""},  // set but empty: taken unchanged
      {std::nullopt, "/xdg", "/home/u", "/xdg"},
      {std::nullopt, "relative/xdg", "/home/u", "/home/u/.local/share"},  // XDG paths must be absolute
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, std::nullopt, "."},
  };
  for (const auto& c : cases) {
    ScopedEnv a("VELMORANT_CONFIG_DIR", c.override_dir);
    ScopedEnv b("XDG_DATA_HOME", c.xdg_data);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(platform::config_base_dir(), fs::path(c.expected));
    EXPECT_EQ(platform::last_config_path(), fs::path(c.expected) / "VelmorantVault" / "last_config.json");
  }
}

TEST_F(LastConfigTest, FirstSaveWritesExactBytesAndNoPreviousCopy) {
  // The quotes and the backslash in the watch path must come out escaped in the file and unescaped
  // again after loading. With no old file to take flags from, mcp_enabled is written as null and
  // mcp_lan_access as false.
  platform::save_last_config("/data/memory.db", "/home/u/vault \"x\"\\y", 3001);
  EXPECT_EQ(read_all(file),
            "{\n"
            "  \"db_path\": \"/data/memory.db\",\n"
            "  \"watch_path\": \"/home/u/vault \\\"x\\\"\\\\y\",\n"
            "  \"mcp_port\": 3001,\n"
            "  \"mcp_enabled\": null,\n"
            "  \"mcp_lan_access\": false\n"
            "}");
  // Only the file itself: no previous copy, no temporary left behind.
  std::vector<fs::path> entries(fs::directory_iterator(settings), fs::directory_iterator{});
  // Fatal on purpose: the next line indexes the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], file);
  auto loaded = platform::load_last_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->watch_path, "/home/u/vault \"x\"\\y");
}

TEST_F(LastConfigTest, ChangedDatabaseKeepsOldBytesAsPreviousCopy) {
  fs::create_directories(settings);
  // The unknown key, the tight spacing and the trailing newlines would not survive parsing and
  // writing anew, so the comparison below proves that the previous copy is made of the raw bytes.
  const std::string old_bytes =
      "{\"db_path\":\"/a/memory.db\",\"watch_path\":\"/a\",\"mcp_port\":4000,"
      "\"mcp_enabled\":true,\"mcp_lan_access\":true,\"extra\":[1,2]}\n\n";
  write_all(file, old_bytes);
  write_all(previous, "older copy");

  // The database moves from /a to /b, so the old file replaces "older copy". The save passes no
  // flags; both true values in the result come from the old file.
  platform::save_last_config("/b/memory.db", "/b", 4100);
  EXPECT_EQ(read_all(previous), old_bytes);
  EXPECT_EQ(platform::load_last_config(), (LastKnownConfig{"/b/memory.db", "/b", 4100, true, true}));

  // Same database again: the previous copy stays as it is.
  write_all(previous, "kept");
  platform::save_last_config("/b/memory.db", "/c", 4200);
  EXPECT_EQ(read_all(previous), "kept");
  // Linux paths differ by letter case, so this is another database.
  platform::save_last_config("/B/memory.db", "/c", 4200);
  EXPECT_NE(read_all(previous), "kept");
}

TEST_F(LastConfigTest, InvalidOldFileIsReplacedWithoutPreviousCopy) {
  fs::create_directories(settings);
  // The text breaks off after a comma, so it does not parse. Its mcp_enabled value must not be
  // salvaged: the result below has no value there.
  write_all(file, "{\"db_path\": \"/a\", \"watch_path\": \"/w\", \"mcp_enabled\": true,");
  platform::save_last_config("/b/memory.db", "/b", 3001);
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(platform::load_last_config(), (LastKnownConfig{"/b/memory.db", "/b", 3001, std::nullopt, false}));
}

TEST_F(LastConfigTest, PersistFlagsChangeOnlyTheirFieldAndNeverCreateTheFile) {
  // With no file present, both calls must do nothing, not even create the settings folder.
  platform::persist_mcp_enabled(true);
  platform::persist_mcp_lan_access(true);
  EXPECT_FALSE(fs::exists(settings));

  fs::create_directories(settings);
  write_all(file, "{\"db_path\": \"/d\", \"watch_path\": \"/w\"}");
  platform::persist_mcp_enabled(false);
  // The three keys absent from the old text are now written out: the flag just set as false, the
  // other two as null.
  EXPECT_EQ(read_all(file),
            "{\n  \"db_path\": \"/d\",\n  \"watch_path\": \"/w\",\n  \"mcp_port\": null,\n"
            "  \"mcp_enabled\": false,\n  \"mcp_lan_access\": null\n}");
  platform::persist_mcp_lan_access(true);
  // The false from the earlier call survives the second one, since each call rewrites the file
  // from what it holds. The database path never changed, so no previous copy appears.
  EXPECT_EQ(platform::load_last_config(), (LastKnownConfig{"/d", "/w", std::nullopt, false, true}));
  EXPECT_FALSE(fs::exists(previous));
}

TEST_F(LastConfigTest, UnreadableFileLoadsAsNothing) {
  fs::create_directories(file);  // a folder where the file should be
  EXPECT_FALSE(platform::load_last_config());
  // The folder is empty, so this removes it, and the next load meets a missing file instead of an
  // unreadable one.
  fs::remove(file);
  EXPECT_FALSE(platform::load_last_config());
}

TEST(LastConfigParse, AcceptsOnlyTheFileForm) {
  // Holds both required keys but no closing brace, so that each row can append further fields and
  // its own ending.
  const std::string head = R"({"db_path": "/d", "watch_path": "/w")";
  struct Case {
    std::string text;
    std::optional<LastKnownConfig> expected;
  };
  const LastKnownConfig plain{"/d", "/w", std::nullopt, std::nullopt, std::nullopt};
  // An absent optional key and an explicit null give the same result. Ports run from 0 to 65535
  // and must be written as plain integers: 4000.0 and 4e3 are refused although their values are
  // whole. Unknown keys and trailing whitespace are accepted, but any other text after the object
  // is not.
  const Case cases[] = {
      {head + "}", plain},
      {head + ", \"mcp_port\": null, \"mcp_enabled\": null, \"mcp_lan_access\": null}", plain},
      {head + ", \"mcp_port\": 4000, \"other\": {\"x\": 1}}", LastKnownConfig{"/d", "/w", 4000, {}, {}}},
      {head + ", \"mcp_port\": 65535, \"mcp_lan_access\": false}\n\n \t\r\n",
       LastKnownConfig{"/d", "/w", 65535, {}, false}},
      {head + ", \"mcp_port\": 0}", LastKnownConfig{"/d", "/w", 0, {}, {}}},
      {head + ", \"mcp_port\": 70000}", std::nullopt},
      {head + ", \"mcp_port\": -1}", std::nullopt},
      {head + ", \"mcp_port\": 4000.0}", std::nullopt},
      {head + ", \"mcp_port\": 4e3}", std::nullopt},
      {head + ", \"mcp_port\": \"4000\"}", std::nullopt},
      {head + ", \"mcp_enabled\": \"true\"}", std::nullopt},
      {head + ", \"mcp_lan_access\": 1}", std::nullopt},
      {head + ", \"db_path\": \"/other\"}", std::nullopt},  // repeated key
      {head + "} x", std::nullopt},
      {head + "}{}", std::nullopt},
      {R"({"db_path": "/d"})", std::nullopt},
      {R"({"db_path": null, "watch_path": "/w"})", std::nullopt},
      {R"({"db_path": 5, "watch_path": "/w"})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parse_last_known_config(c.text), c.expected) << c.text;
  }
}

TEST(LastConfigParse, SerializedFormReadsBack) {
  // The first entry carries a non-ASCII letter, a tab and a control character, which JSON strings
  // may hold only in escaped form.
  const LastKnownConfig configs[] = {
      {"/d/ü memory.db", "/w\t\x01", 1, true, false},
      {"", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : configs) {
    const auto text = platform::serialize_last_known_config(c);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(platform::parse_last_known_config(text), c) << text;
  }
}

}  // namespace
