// Detecting the agent desktop apps and writing the connector's entry into
// their configuration files, on real files under a temporary HOME, with stub
// programs on PATH; the written files are compared with golden files.
#include "agent_setup/agent_apps.hpp"
#include "agent_setup/agent_config_toml.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::ScopedEnv;

// Makes the missing parent folders first, so a test can write into an app folder that doesn't
// exist yet.
void write_all(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  test_support::write_all(path, content);
}

// The Cursor and Codex entries take this address as their url; Claude Desktop's arguments take
// kSse instead.
constexpr const char* kHttp = "http://127.0.0.1:3001/mcp";
constexpr const char* kSse = "http://127.0.0.1:3001/sse";

// Loads a fixture from the source tree; ConnectWritesEachAppsEntry uses it for starting contents
// as well as for expected results.
std::string golden(const std::string& name) {
  return read_all(fs::path(VELMORANT_SOURCE_DIR) / "tests" / "fixtures" / "agent_apps" / name);
}

// Gives each test its own temporary tree and points HOME, the application folders and the front of
// PATH into it, so the tests work on their own configuration files. XDG_CONFIG_HOME and CODEX_HOME
// are unset, which makes the expected paths fall back to ~/.config and ~/.codex. The system
// folders stay on PATH because the stub scripts call sleep and touch.
class AgentApps : public ::testing::Test {
 protected:
  AgentApps()
      : home_env_("HOME", (dir_ / "home").string()),
        config_env_("XDG_CONFIG_HOME", std::nullopt),
        data_env_("XDG_DATA_HOME", std::nullopt),
        data_dirs_env_("XDG_DATA_DIRS", (dir_ / "share").string()),
        codex_env_("CODEX_HOME", std::nullopt),
        path_env_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin") {
    fs::create_directories(home());
    fs::create_directories(dir_ / "bin");
  }
  fs::path home() const { return dir_ / "home"; }
  // A program on PATH that runs `script` with /bin/sh.
  void stub(const std::string& name, const std::string& script) {
    // The bin folder comes first on PATH, so a stub wins over a system program of the same name.
    const auto path = dir_ / "bin" / name;
    write_all(path, "#!/bin/sh\n" + script + "\n");
    // Sets the execute bit; without it the script could not be run as a program.
    fs::permissions(path, fs::perms::owner_all);
  }
  // Indexes the agents by id. Looking up an id that isn't there adds a default entry instead of
  // failing, so a misspelt id doesn't show up by itself.
  std::map<std::string, agent_setup::DetectedAgent> detect() {
    std::map<std::string, agent_setup::DetectedAgent> by_id;
    for (auto& a : agent_setup::detect_installed_agents()) by_id[a.id] = a;
    return by_id;
  }

  // Declared before the environment members, whose values are built from it; they are also
  // destroyed before the folder is.
  test_support::TempDir dir_;
  ScopedEnv home_env_, config_env_, data_env_, data_dirs_env_, codex_env_, path_env_;
};

// Agents are compared by position, so their order is part of what is checked, along with the
// configuration path that is reported even when the app is absent.
TEST_F(AgentApps, NothingInstalled) {
  const auto agents = agent_setup::detect_installed_agents();
  // Stops the test on a wrong count, since the loop below indexes five elements.
  ASSERT_EQ(agents.size(), 5u);
  const std::pair<const char*, fs::path> expected[] = {
      {"cursor", home() / ".cursor/mcp.json"},
      {"claude_desktop", home() / ".config/Claude/claude_desktop_config.json"},
      {"antigravity", home() / ".gemini/config/mcp_config.json"},
      {"openclaw", home() / ".openclaw/openclaw.json"},
      {"chatgpt", home() / ".codex/config.toml"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(agents[i].id, expected[i].first);
    EXPECT_EQ(agents[i].config_path, expected[i].second.string());
    EXPECT_FALSE(agents[i].detected) << agents[i].id;
    EXPECT_FALSE(agents[i].already_connected);
    // Only OpenClaw is expected to be restartable this way; Reopening checks the command used for
    // it.
    EXPECT_EQ(agents[i].restartable_without_quitting, agents[i].id == "openclaw");
  }
  // Pins the JSON form of one agent: the member names, their order and the compact layout.
  EXPECT_EQ(util::dump_json(util::Json(agents[3])),
            R"({"id":"openclaw","display_name":"OpenClaw","config_path":")" + expected[3].second.string() +
                R"(","detected":false,"already_connected":false,"restartable_without_quitting":true})");
}

// Cursor is found through its program, Claude Desktop through its configuration folder, and
// Antigravity is given both a folder and a desktop entry. OpenClaw gets a configuration file with
// the wrong shape, which must not count, and ChatGPT gets nothing.
TEST_F(AgentApps, DetectionMarkers) {
  stub("cursor", "exit 3");  // a failing --version still means installed
  fs::create_directories(home() / ".gemini/antigravity");
  write_all(dir_ / "share/applications/antigravity.desktop", "[Desktop Entry]\n");
  fs::create_directories(home() / ".config/Claude");
  // The entry's value is null on purpose: the key being present is enough for already_connected.
  write_all(home() / ".config/Claude/claude_desktop_config.json", R"({"mcpServers": {"velmorant-drive": null}})");
  write_all(home() / ".openclaw/openclaw.json", R"({"mcp": {"servers": []}})");
  auto found = detect();
  EXPECT_TRUE(found["cursor"].detected);
  EXPECT_TRUE(found["antigravity"].detected);
  EXPECT_TRUE(found["claude_desktop"].detected);
  EXPECT_TRUE(found["claude_desktop"].already_connected);
  EXPECT_FALSE(found["openclaw"].detected);  // servers is not an object
  EXPECT_FALSE(found["chatgpt"].detected);

  // CODEX_HOME names the folder; an empty value counts as unset.
  {
    ScopedEnv codex("CODEX_HOME", (dir_ / "codex").string());
    // The folder stays empty, so ChatGPT is detected here without a config.toml.
    fs::create_directories(dir_ / "codex");
    auto with_home = detect();
    EXPECT_EQ(with_home["chatgpt"].config_path, (dir_ / "codex/config.toml").string());
    EXPECT_TRUE(with_home["chatgpt"].detected);
  }
  ScopedEnv empty("CODEX_HOME", "");
  EXPECT_EQ(detect()["chatgpt"].config_path, (home() / ".codex/config.toml").string());
}

// Covers programs that never answer --version. The stub uses exec, so sleep takes over the shell's
// process and killing that process ends the sleep too.
TEST_F(AgentApps, HangingClisAreKilledAndCountAsInstalled) {
  // They would wait on stdin forever if it were a terminal, and sleep anyway.
  for (const char* cli : {"cursor", "antigravity", "openclaw"}) stub(cli, "read line; exec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  // Each stub sleeps 600 seconds, so waiting for even one of them to end would overrun the 120
  // second bound below.
  auto found = detect();
  // Killed after their time limit, long before they would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  for (const char* id : {"cursor", "antigravity", "openclaw"}) EXPECT_TRUE(found[id].detected) << id;
  // A program that can't be found is the negative case, unlike one that hangs or exits with an
  // error.
  EXPECT_FALSE(agent_setup::cli_answers_version("no-such-agent-cli"));
}

// Writes each app's entry into a new or an existing file, compares the bytes with the golden file,
// writes again to show that the result is stable, and finally lets detection read it back.
TEST_F(AgentApps, ConnectWritesEachAppsEntry) {
  struct Case {
    const char* id;
    const char* existing;  // fixture name, or nullptr for no file
    const char* golden;
    fs::path path;
  };
  const Case cases[] = {
      {"cursor", nullptr, "cursor_new.json", home() / ".cursor/mcp.json"},
      {"claude_desktop", nullptr, "claude_desktop_new.json", home() / ".config/Claude/claude_desktop_config.json"},
      {"antigravity", nullptr, "antigravity_new.json", home() / ".gemini/config/mcp_config.json"},
      {"openclaw", "openclaw_existing.json", "openclaw_merged.json", home() / ".openclaw/openclaw.json"},
      {"chatgpt", nullptr, "chatgpt_new.toml", home() / ".codex/config.toml"},
      {"chatgpt", "chatgpt_existing.toml", "chatgpt_merged.toml", home() / ".codex/config.toml"},
  };
  for (const auto& c : cases) {
    // Removes HOME itself as well, so in a case without an existing file the write has to create
    // the whole chain of folders.
    fs::remove_all(home());
    if (c.existing) write_all(c.path, golden(c.existing));
    auto written = agent_setup::write_agent_config(c.id, kHttp, kSse);
    // The streamed message is evaluated only when the assertion fails, so error() isn't called on
    // a result that holds a value.
    ASSERT_TRUE(written.has_value()) << c.id << ": " << written.error();
    EXPECT_EQ(*written, c.path.string());
    EXPECT_EQ(read_all(c.path), golden(c.golden)) << c.id;
    // Connecting again changes nothing.
    ASSERT_TRUE(agent_setup::write_agent_config(c.id, kHttp, kSse).has_value());
    EXPECT_EQ(read_all(c.path), golden(c.golden)) << c.id << " again";
    // Ties the writer to the detector: an entry written in a form detection doesn't recognise
    // would fail here.
    EXPECT_TRUE(detect()[c.id].already_connected) << c.id;
  }
}

TEST_F(AgentApps, JsonKeepsOrderAndReplacesInPlace) {
  const auto path = home() / ".cursor/mcp.json";
  write_all(path, "  \n\t");
  ASSERT_TRUE(agent_setup::write_agent_config("cursor", kHttp, kSse).has_value());
  EXPECT_EQ(read_all(path), golden("cursor_new.json"));  // white space only counts as no file
  // The old entry is a number and stands before x. It must be replaced whole and keep its place,
  // while a and x survive.
  write_all(path, R"({"a": 1, "mcpServers": {"velmorant-drive": 0, "x": {}}})");
  ASSERT_TRUE(agent_setup::write_agent_config("cursor", "http://h/mcp", kSse).has_value());
  // Parsing and dumping again takes the file's layout out of the comparison but leaves member
  // order in.
  EXPECT_EQ(util::dump_json(util::parse_json(read_all(path)).value()),
            R"({"a":1,"mcpServers":{"velmorant-drive":{"url":"http://h/mcp"},"x":{}}})");
}

// An entry may already exist as an inline table or as a dotted key, quoted or not. Either form is
// removed and a table of its own is appended at the end; leaving the old one would define the same
// key twice, which TOML forbids. In the second case a string inside a multi-line array looks like
// the entry and must stay.
TEST_F(AgentApps, TomlEntryWrittenInOtherForms) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"[mcp_servers]\nvelmorant-drive = { url = \"old\" }\nother.url = \"http://x\"\n",
       "[mcp_servers]\nother.url = \"http://x\"\n\n[mcp_servers.velmorant-drive]\nurl = \"http://127.0.0.1:3001/mcp\"\n"},
      {"[mcp_servers]\n\"velmorant-drive\".url = 'old'\nkeep = [\n  \"velmorant-drive.url = 1\",\n]",
       "[mcp_servers]\nkeep = [\n  \"velmorant-drive.url = 1\",\n]\n\n[mcp_servers.velmorant-drive]\nurl = "
       "\"http://127.0.0.1:3001/mcp\"\n"},
  };
  const auto path = home() / ".codex/config.toml";
  for (const auto& c : cases) {
    write_all(path, c.before);
    auto written = agent_setup::write_agent_config("chatgpt", kHttp, kSse);
    ASSERT_TRUE(written.has_value()) << written.error();
    // Compares the exact text, so the blank line before the new table is checked too, as is the
    // line break added after a last line that had none.
    EXPECT_EQ(read_all(path), c.after);
  }
}

// Needs no fixture, because the conversion works on values alone and touches no files.
TEST(JsonToToml, ValuesTablesAndRefusals) {
  const std::vector<std::string> path = {"mcp_servers", "velmorant-drive"};
  auto ok = agent_setup::json_to_toml(path, util::Json::parse(
      R"({"n": -3, "big": 18446744073709551615, "f": 1.5, "b": true, "s": "a\"b", "a": [1, "x"], "env": {"K": "v"}, "q k": 1})"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The big number is 2^64 - 1, beyond TOML's signed 64-bit integers, so it comes out as a float.
  // The env object is written after "q k", although it comes first in the input: a key placed
  // below the env header would belong to that table.
  EXPECT_EQ(*ok,
            "[mcp_servers.velmorant-drive]\nn = -3\nbig = 1.8446744073709552e19\nf = 1.5\nb = true\ns = \"a\\\"b\"\n"
            "a = [1, \"x\"]\n\"q k\" = 1\n\n[mcp_servers.velmorant-drive.env]\nK = \"v\"\n");
  // TOML has no null, so the conversion is refused rather than the member dropped.
  EXPECT_EQ(agent_setup::json_to_toml(path, util::Json::parse(R"({"x": null})")).error(), "null isn't representable in TOML.");
  EXPECT_EQ(agent_setup::json_to_toml(path, util::Json::parse(R"({"x": [{"a": 1}]})")).error(),
            "Nested tables inside arrays aren't supported in config entries.");
}

// The agent's token goes where each app reads a request header; OpenClaw's
// entry has no such place and is written without it.
TEST_F(AgentApps, ATokenGoesWhereEachAppReadsAHeader) {
  const util::Json bearer = util::Json{{"Authorization", "Bearer tok"}};
  // entry_path leads from the top of the file to the table of servers, and member is the part of
  // the entry that is compared. A null value means that the entry must lack that member.
  const struct {
    const char* id;
    fs::path path;
    bool toml;
    std::vector<std::string> entry_path;
    const char* member;
    util::Json value;
  } cases[] = {
      {"cursor", home() / ".cursor/mcp.json", false, {"mcpServers"}, "headers", bearer},
      {"antigravity", home() / ".gemini/config/mcp_config.json", false, {"mcpServers"}, "headers", bearer},
      {"chatgpt", home() / ".codex/config.toml", true, {"mcp_servers"}, "http_headers", bearer},
      {"claude_desktop", home() / ".config/Claude/claude_desktop_config.json", false, {"mcpServers"}, "args",
       util::Json::array({"-y", "mcp-remote@0.8.1", kSse, "--header", "Authorization:Bearer tok"})},
      {"openclaw", home() / ".openclaw/openclaw.json", false, {"mcp", "servers"}, "headers", nullptr},
  };
  for (const auto& c : cases) {
    // The same null decides this expectation, so the answer about header support has to agree with
    // what is written below.
    EXPECT_EQ(agent_setup::agent_app_carries_header(c.id), !c.value.is_null()) << c.id;
    ASSERT_TRUE(agent_setup::write_agent_config(c.id, kHttp, kSse, std::string("tok")).has_value()) << c.id;
    // Both formats are read back as JSON, which lets one comparison serve the TOML file too.
    auto config = agent_setup::read_agent_config(c.path, c.toml);
    ASSERT_TRUE(config.has_value()) << c.id;
    const util::Json* entry = &*config;
    // Walks down one key at a time; for OpenClaw that is mcp, then servers, then the entry itself.
    for (const auto& key : c.entry_path) entry = &(*entry)[key];
    entry = &(*entry)["velmorant-drive"];
    EXPECT_EQ(entry->contains(c.member) ? (*entry)[c.member] : util::Json(nullptr), c.value) << c.id;
  }
}

// Under the usual umask: the configuration of an app that reads a header is
// private from its first write, and a file the token goes into becomes
// private whatever mode it had; other files and existing folders keep theirs.
TEST_F(AgentApps, AConfigThatCarriesATokenIsPrivateWhetherNewOrNot) {
  // With this mask a plainly created file gets 0666 & ~022 = 0644 and a folder 0755, so a 0600 or
  // 0700 below can only come from the writer narrowing it.
  const mode_t saved_umask = ::umask(022);
  // The expected modes depend on three things: whether the app reads a header, whether the file
  // existed and whether a token is passed. OpenClaw keeps 0644 even with a token, since its entry
  // doesn't carry one.
  const struct {
    const char* id;
    fs::path path;
    bool exists;  // made 0644 in a 0755 folder first
    bool token;
    unsigned file_mode, folder_mode;
  } cases[] = {
      {"cursor", home() / ".cursor/mcp.json", false, false, 0600, 0700},
      {"cursor", home() / ".cursor/mcp.json", false, true, 0600, 0700},
      {"cursor", home() / ".cursor/mcp.json", true, false, 0644, 0755},
      {"cursor", home() / ".cursor/mcp.json", true, true, 0600, 0755},
      {"chatgpt", home() / ".codex/config.toml", true, true, 0600, 0755},
      {"claude_desktop", home() / ".config/Claude/claude_desktop_config.json", false, false, 0600, 0700},
      {"openclaw", home() / ".openclaw/openclaw.json", false, true, 0644, 0755},
      {"openclaw", home() / ".openclaw/openclaw.json", true, true, 0644, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.exists ? ", existing" : ", new") + (c.token ? ", token" : ""));
    // Clears the folders of the case before; a leftover 0755 folder would hide the mode that a
    // newly made one gets.
    fs::remove_all(home());
    fs::create_directories(home());
    if (c.exists) {
      fs::create_directories(c.path.parent_path());
      test_support::write_all(c.path, "");
      // Sets the mode outright, so the starting point doesn't depend on how the helper created the
      // file.
      fs::permissions(c.path, static_cast<fs::perms>(0644), fs::perm_options::replace);
    }
    ASSERT_TRUE(
        agent_setup::write_agent_config(c.id, kHttp, kSse, c.token ? std::optional<std::string>("tok") : std::nullopt));
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    ASSERT_EQ(::stat(c.path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.folder_mode);
  }
  // Connected before a database was open, then again once it is: the second
  // write puts the token into the file the first one made.
  fs::remove_all(home());
  fs::create_directories(home());
  ASSERT_TRUE(agent_setup::write_agent_config("cursor", kHttp, kSse));
  ASSERT_TRUE(agent_setup::write_agent_config("cursor", kHttp, kSse, std::string("tok")));
  struct stat st {};
  ASSERT_EQ(::stat((home() / ".cursor/mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(read_all(home() / ".cursor/mcp.json").find("Bearer tok"), std::string::npos);
  ::umask(saved_umask);
}

// Each case holds something the writer can't merge into: broken syntax, a comment in JSON, a
// container of the wrong type, or bytes that aren't UTF-8. The last is answered as a failed read,
// not as invalid JSON. An inline mcp_servers table is refused although it is valid TOML.
TEST_F(AgentApps, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* id;
    fs::path path;
    const char* content;
    const char* error;  // a prefix of the answer
  };
  const Case cases[] = {
      {"cursor", home() / ".cursor/mcp.json", "{\"mcpServers\": {},}", "Existing config isn't valid JSON ("},
      {"cursor", home() / ".cursor/mcp.json", "// mine\n{}", "Existing config isn't valid JSON ("},
      {"cursor", home() / ".cursor/mcp.json", "[1]", "Existing config's top level isn't a JSON object."},
      {"cursor", home() / ".cursor/mcp.json", R"({"mcpServers": []})",
       "\"mcpServers\" in the existing config isn't a JSON object."},
      {"openclaw", home() / ".openclaw/openclaw.json", R"({"mcp": 5})",
       "\"mcp\" in the existing config isn't a JSON object."},
      {"chatgpt", home() / ".codex/config.toml", "mcp_servers = { a = 1 } # inline\n",
       "\"mcp_servers\" in the existing config isn't a TOML table."},
      {"chatgpt", home() / ".codex/config.toml", "[mcp_servers\n", "Existing config isn't valid TOML ("},
      {"cursor", home() / ".cursor/mcp.json", "\xff\xfe{}", "Failed to read existing config: "},
  };
  for (const auto& c : cases) {
    write_all(c.path, c.content);
    auto written = agent_setup::write_agent_config(c.id, kHttp, kSse);
    ASSERT_FALSE(written.has_value()) << c.content;
    // Only the start is compared, because a parser's own message can follow it.
    EXPECT_TRUE(written.error().starts_with(c.error)) << written.error();
    // A refusal must come before anything is written, so the user's text is still there byte for
    // byte.
    EXPECT_EQ(read_all(c.path), c.content);
  }
  EXPECT_EQ(agent_setup::write_agent_config("vscode", kHttp, kSse).error(), "Unknown agent: vscode");
  write_all(home() / ".cursor/mcp.json", "{,}");
  // Checks the advice at the end of the message; the parser's text between start and end is left
  // open.
  EXPECT_TRUE(agent_setup::write_agent_config("cursor", kHttp, kSse)
                  .error()
                  .ends_with("\xE2\x80\x94 fix or back it up before connecting automatically."));
}

// A FIFO without a writer would block whoever opens it for reading: in a
// config file's place it is neither read nor replaced, and detection goes on.
TEST_F(AgentApps, AFifoInTheConfigsPlaceIsNeitherReadNorReplaced) {
  const struct {
    const char* id;
    fs::path path;
  } cases[] = {
      {"cursor", home() / ".cursor/mcp.json"},
      {"chatgpt", home() / ".codex/config.toml"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0) << c.id;
    // Detection has to return at all here; a blocking open of the FIFO would hang the test at this
    // point.
    EXPECT_FALSE(detect()[c.id].already_connected) << c.id;
    auto written = agent_setup::write_agent_config(c.id, kHttp, kSse);
    ASSERT_FALSE(written.has_value()) << c.id;
    EXPECT_EQ(written.error(), "Failed to read existing config: not a regular file");
    // Moving a finished file over the path would have removed the FIFO even without opening it.
    EXPECT_TRUE(fs::is_fifo(c.path)) << c.id;
  }
}

// Covers a configuration kept elsewhere and linked into place: the link must stay a link, and the
// new entry must land in its target.
TEST_F(AgentApps, SymlinkedConfigIsFollowedAndKeepsItsMode) {
  const auto target = dir_ / "dotfiles/cursor-mcp.json";
  write_all(target, R"({"mcpServers": {"x": {"url": "u"}}})");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home() / ".cursor");
  fs::create_symlink(target, home() / ".cursor/mcp.json");
  ASSERT_TRUE(agent_setup::write_agent_config("cursor", kHttp, kSse).has_value());
  // Renaming a new file onto the link's own path would have left a regular file here.
  EXPECT_TRUE(fs::is_symlink(home() / ".cursor/mcp.json"));
  EXPECT_NE(read_all(target).find("velmorant-drive"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The target was given 0600 above, and rewriting it must not widen that.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary sibling is left behind.
  std::size_t entries = 0;
  // Counts what is in the target's folder, where the configuration itself should be the only
  // entry.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Without HOME, a path such as .cursor/mcp.json could turn relative and end up in the working
// folder. The test therefore runs inside an empty folder and checks that it stays empty.
TEST_F(AgentApps, WithoutAHomeNothingIsWrittenHere) {
  ScopedEnv no_home("HOME", std::nullopt);
  // The working folder belongs to the whole process, so it is remembered and set back before the
  // fixture goes away.
  const auto cwd = fs::current_path();
  fs::create_directories(dir_ / "work");
  fs::current_path(dir_ / "work");
  for (const char* id : {"cursor", "claude_desktop", "chatgpt"}) {
    auto written = agent_setup::write_agent_config(id, kHttp, kSse);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("Failed to create config directory: ")) << written.error();
  }
  for (const auto& agent : agent_setup::detect_installed_agents()) EXPECT_FALSE(agent.detected) << agent.id;
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir_ / "work"));
}

// Goes from an unknown id and apps that aren't installed to a restart command that fails, one that
// succeeds, and an app started through its program.
TEST_F(AgentApps, Reopening) {
  EXPECT_EQ(agent_setup::launch_agent_app("vscode").error(), "Unknown agent: vscode");
  EXPECT_EQ(agent_setup::launch_agent_app("claude_desktop").error(),
            "Couldn't find it automatically at a known location \xE2\x80\x94 please reopen it manually.");
  EXPECT_EQ(agent_setup::launch_agent_app("openclaw").error(),
            "Could not run `openclaw gateway restart`: No such file or directory. Is openclaw on your PATH?");
  // Fails only for the exact arguments "gateway restart" and succeeds for others, so the error
  // shows which command was run.
  stub("openclaw", "[ \"$1 $2\" = \"gateway restart\" ] && exit 3; exit 0");
  EXPECT_EQ(agent_setup::launch_agent_app("openclaw").error(), "`openclaw gateway restart` exited with exit status: 3");
  // Replaces the stub under the same name, and the same call now succeeds.
  stub("openclaw", "exit 0");
  EXPECT_TRUE(agent_setup::launch_agent_app("openclaw").has_value());
  // An app found through its CLI is started without waiting for it.
  stub("cursor", "[ \"$1\" = \"--version\" ] && exit 0; touch \"" + (dir_ / "started").string() + "\"");
  ASSERT_TRUE(agent_setup::launch_agent_app("cursor").has_value());
  // The launch returns before the stub has made its file, so this polls for up to 200 times 10 ms,
  // about two seconds, and stops as soon as the file appears.
  for (int i = 0; i < 200 && !fs::exists(dir_ / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(dir_ / "started"));
}

}  // namespace
