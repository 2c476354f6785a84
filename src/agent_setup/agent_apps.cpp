/*
 * Finds the agent apps of the current user, writes this server's entry into their configuration
 * files and reopens them. One static table drives it all: a base folder plus relative parts gives
 * an app's file, and a path of keys gives the place of the entry inside it. Connecting reads the
 * existing text, merges one entry into it and only then replaces the file, so a text that can't be
 * merged stays as it was. Detection looks at the apps concurrently, sharing just the read-only
 * table. Failures to connect or reopen come back as text for the caller.
 */
#include "agent_setup/agent_apps.hpp"

#include <cerrno>
#include <cstdlib>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "agent_setup/agent_config_toml.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/secure_file.hpp"
#include "vault/regular_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace agent_setup {

namespace {
// Pinned to an exact version, so npx runs this release and not whichever is newest.
constexpr std::string_view kBridgePackage = "mcp-remote@0.8.1";
// Both the writer and the "already connected" check use this key. After a rename, entries under
// the old name would no longer be recognised, and connecting again would add a second one beside
// them.
constexpr std::string_view kServerEntryName = "velmorant-drive";
constexpr auto kVersionProbeLimit = std::chrono::seconds(5);
constexpr auto kRestartLimit = std::chrono::seconds(60);
constexpr std::string_view kNotFoundText =
    "Couldn't find it automatically at a known location \xE2\x80\x94 please reopen it manually.";

enum class Base { Profile, Roaming, CodexHome };

// One row of the table below. The rows are filled by position, so a field inserted in the middle
// shifts the values of every row.
struct AgentApp {
  std::string_view id;
  std::string_view display_name;
  Base base;
  std::vector<std::string_view> relative;  // under the base folder
  // Keys from the document's root to the object holding the servers, outermost first: {"mcp",
  // "servers"} means the object "servers" inside "mcp".
  std::vector<std::string> servers_path;
  bool entry_uses_sse = false;
  std::vector<std::string_view> desktop_ids;  // installed-app markers in the applications folders
  // Asked for its version during detection, and started to reopen the app when no desktop file is
  // found.
  std::optional<std::string_view> cli;
  std::vector<std::string_view> probe_folders;  // under the profile folder
  // Lets the folder around the configuration count as a sign of the app, even when the file itself
  // is not there yet.
  bool probe_config_folder = false;
  // Reopening this app means restarting its gateway from the command line, so the user need not
  // quit anything.
  bool restart = false;
  bool toml = false;
};

// Claude Desktop and ChatGPT desktop have no Linux build: nothing marks them
// installed but a configuration the user already has.
const std::vector<AgentApp>& apps() {
  // Built on first use, which C++ makes safe between threads, and kept until exit. Pointers to
  // rows, and references held by the detection tasks, therefore stay valid.
  static const std::vector<AgentApp> table = {
      {"cursor", "Cursor", Base::Profile, {".cursor", "mcp.json"}, {"mcpServers"}, false, {"cursor.desktop"},
       "cursor", {}, false, false, false},
      {"claude_desktop", "Claude Desktop", Base::Roaming, {"Claude", "claude_desktop_config.json"}, {"mcpServers"},
       true, {}, std::nullopt, {}, false, false, false},
      {"antigravity", "Google Antigravity / Gemini CLI", Base::Profile, {".gemini", "config", "mcp_config.json"},
       {"mcpServers"}, false, {"antigravity.desktop"}, "antigravity",
       {".gemini/antigravity-cli", ".gemini/antigravity"}, false, false, false},
      {"openclaw", "OpenClaw", Base::Profile, {".openclaw", "openclaw.json"}, {"mcp", "servers"}, false, {},
       "openclaw", {}, false, true, false},
      {"chatgpt", "ChatGPT desktop (Codex)", Base::CodexHome, {"config.toml"}, {"mcp_servers"}, false, {},
       std::nullopt, {}, true, false, true},
  };
  return table;
}

// Matches the exact id, case included. Null means an unknown id, which the callers turn into an
// error.
const AgentApp* app_by_id(std::string_view id) {
  for (const auto& app : apps())
    if (app.id == id) return &app;
  return nullptr;
}

// Only an absolute HOME counts: a relative base would put the user's agent
// configuration into whatever folder the program runs in.
std::optional<fs::path> profile_dir() {
  auto home = platform::home_dir();
  if (!home || !home->is_absolute()) return std::nullopt;
  return home;
}

[[nodiscard]] std::expected<fs::path, std::string> base_dir(Base base) {
  const std::string no_home = "no home folder is known (HOME is not set to an absolute path)";
  switch (base) {
    case Base::Profile:
      if (auto p = profile_dir()) return *p;
      return std::unexpected(no_home);
    case Base::Roaming:
      if (auto p = platform::user_config_dir(); p && p->is_absolute()) return *p;
      return std::unexpected(no_home);
    case Base::CodexHome:
      // A variable that is set but empty counts as unset and falls through to the home folder.
      if (const char* codex = std::getenv("CODEX_HOME"); codex && *codex) return fs::path(codex);
      if (auto p = profile_dir()) return *p / ".codex";
      return std::unexpected(no_home);
  }
  return std::unexpected(no_home);
}

// Only for showing to the user when no base folder is known. The base is missing from it, so
// ".codex" is put back by hand to give ".codex/config.toml".
fs::path relative_path(const AgentApp& app) {
  fs::path p = app.base == Base::CodexHome ? fs::path(".codex") : fs::path();
  for (auto part : app.relative) p /= part;
  return p;
}

[[nodiscard]] std::expected<fs::path, std::string> config_path(const AgentApp& app) {
  auto base = base_dir(app.base);
  if (!base) return std::unexpected(base.error());
  fs::path p = *base;
  for (auto part : app.relative) p /= part;
  return p;
}

// The entry, with the agent's token in the header field the app reads: a
// "headers" object (Cursor, Antigravity), "http_headers" (Codex), or the
// bridge's --header argument (Claude Desktop).
util::Json build_entry(const AgentApp& app, const std::string& http_url, const std::string& sse_url,
                       const std::optional<std::string>& token) {
  util::Json entry = util::Json::object();
  // A token for an app outside the header list is left out, and the entry is still written without
  // it.
  const bool with_token = token && agent_app_carries_header(app.id);
  util::Json headers = util::Json::object();
  if (with_token) headers["Authorization"] = "Bearer " + *token;
  // This app starts a local command instead of opening an address itself. The -y keeps npx from
  // stopping to ask before it installs the bridge, which then connects to the SSE address.
  if (app.id == "claude_desktop") {
    entry["command"] = "npx";
    entry["args"] = util::Json::array({"-y", std::string(kBridgePackage), sse_url});
    // The bridge's own form: no space after the colon, so the argument stays one word.
    if (with_token) {
      entry["args"].push_back("--header");
      entry["args"].push_back("Authorization:Bearer " + *token);
    }
  } else if (app.id == "antigravity") {
    entry["serverUrl"] = http_url;
    if (with_token) entry["headers"] = headers;
  } else {
    entry["url"] = http_url;
    if (app.id == "openclaw") entry["transport"] = "streamable-http";
    if (with_token) entry[app.toml ? "http_headers" : "headers"] = headers;
  }
  return entry;
}

// The user's own folder comes first and the system ones follow in their listed order; the search
// stops at the first hit, so this order decides which desktop file is launched.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  if (auto data = platform::user_data_dir()) dirs.push_back(*data / "applications");
  const char* raw = std::getenv("XDG_DATA_DIRS");
  std::string list = raw && *raw ? raw : "/usr/local/share:/usr/share";
  std::stringstream in(list);
  // Empty and relative pieces are skipped: "/a::b:/c" gives /a/applications and /c/applications.
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty() && fs::path(dir).is_absolute()) dirs.push_back(fs::path(dir) / "applications");
  return dirs;
}

// The error code keeps a missing or unreadable folder from throwing; it just counts as no match.
std::optional<fs::path> installed_desktop_file(const AgentApp& app) {
  std::error_code ec;
  for (const auto& dir : application_dirs())
    for (auto id : app.desktop_ids)
      if (fs::is_regular_file(dir / id, ec)) return dir / id;
  return std::nullopt;
}

bool probe_answers(const AgentApp& app, const fs::path& config) {
  std::error_code ec;
  if (app.probe_config_folder && fs::is_directory(config.parent_path(), ec)) return true;
  if (auto home = profile_dir())
    for (auto folder : app.probe_folders)
      if (fs::is_directory(*home / folder, ec)) return true;
  return false;
}

// The desktop file is checked before the command line, so a hit there saves starting a child
// process that may take the full 5 seconds.
bool agent_app_installed(const AgentApp& app, const fs::path& config) {
  if (installed_desktop_file(app)) return true;
  if (app.cli && cli_answers_version(std::string(*app.cli))) return true;
  return probe_answers(app, config);
}

// Changes one key and keeps the rest of the parsed document. With servers {"mcp", "servers"}, the
// text {"mcp":{"a":1}} keeps "a" and gains "servers" holding the entry. An entry already there
// under the same name is replaced whole, not merged field by field. Missing text starts from an
// empty object.
[[nodiscard]] std::expected<std::string, std::string> merge_json(const std::optional<std::string>& existing,
                                                                 const std::vector<std::string>& servers,
                                                                 const util::Json& entry) {
  util::Json root = util::Json::object();
  if (existing) {
    auto parsed = util::parse_json(*existing);
    if (!parsed) {
      return std::unexpected(fmt::format(
          "Existing config isn't valid JSON ({}) \xE2\x80\x94 fix or back it up before connecting automatically.",
          parsed.error()));
    }
    if (!parsed->is_object()) return std::unexpected(std::string("Existing config's top level isn't a JSON object."));
    root = std::move(*parsed);
  }
  util::Json* node = &root;
  for (const auto& key : servers) {
    if (!node->contains(key)) (*node)[key] = util::Json::object();
    // An array, string or null here is the user's own data and can't hold the next key, so the
    // merge stops instead of overwriting it.
    if (!(*node)[key].is_object())
      return std::unexpected(fmt::format("\"{}\" in the existing config isn't a JSON object.", key));
    node = &(*node)[key];
  }
  (*node)[std::string(kServerEntryName)] = entry;
  return util::dump_json(root, 2);
}

// Goes down like merge_json but creates nothing: a missing key or a non-object on the way gives
// null. The result points into root, which must outlive it.
const util::Json* walk(const util::Json& root, const std::vector<std::string>& path) {
  const util::Json* node = &root;
  for (const auto& key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

platform::ChildOptions within(std::chrono::milliseconds limit) {
  platform::ChildOptions options;
  options.timeout = limit;
  return options;
}

// The timeout is tested first because it also arrives as a failed run, and would otherwise be
// reported as a program missing from the PATH. A gateway that ran but exited badly gets a message
// of its own.
std::expected<void, std::string> restart_openclaw_gateway() {
  auto ran = platform::run_child("openclaw", {"gateway", "restart"}, within(kRestartLimit));
  if (!ran && ran.error().kind == platform::ChildFailure::Timeout)
    return std::unexpected(std::string("`openclaw gateway restart` exited with signal: 9"));  // killed at the limit
  if (!ran) return std::unexpected(fmt::format("Could not run `openclaw gateway restart`: {}. Is openclaw on your PATH?", ran.error().message));
  if (!ran->success()) return std::unexpected("`openclaw gateway restart` exited with " + ran->text());
  return {};
}

}  // namespace

// These key names are the output format, so renaming one affects whoever reads the JSON even if
// the struct stays the same.
void to_json(util::Json& json, const DetectedAgent& agent) {
  util::Json j = util::Json::object();
  j["id"] = agent.id;
  j["display_name"] = agent.display_name;
  j["config_path"] = agent.config_path;
  j["detected"] = agent.detected;
  j["already_connected"] = agent.already_connected;
  j["restartable_without_quitting"] = agent.restartable_without_quitting;
  json = std::move(j);
}

// The exit status is not looked at: a program that runs and fails still exists. Blocks the caller
// for up to the probe limit.
bool cli_answers_version(const std::string& program) {
  // One that started but did not finish in time still exists.
  auto ran = platform::run_child(program, {"--version"}, within(kVersionProbeLimit));
  return ran || ran.error().kind == platform::ChildFailure::Timeout;
}

// A missing file, an unreadable one and invalid JSON all give nullopt, which suits detection.
// write_agent_config reads the file itself because it must tell these cases apart.
std::optional<util::Json> read_agent_config(const fs::path& path, bool toml) {
  // Regular files only: a FIFO in the config's place would block the reader.
  auto text = vault::read_regular_file(path.string());
  if (!text) return std::nullopt;
  if (toml) return toml_document_as_json(*text);
  auto parsed = util::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

namespace {

// Looks for the entry's name alone and does not compare its address or token. An unreadable
// configuration gives the same answer as one without the entry.
bool agent_config_has_server(const fs::path& path, bool toml, const std::vector<std::string>& servers_path) {
  auto config = read_agent_config(path, toml);
  if (!config) return false;
  const util::Json* servers = walk(*config, servers_path);
  return servers && servers->is_object() && servers->contains(std::string(kServerEntryName));
}

}  // namespace

std::vector<DetectedAgent> detect_installed_agents() {
  // Each app is looked at on its own thread (when one can be started), so
  // slow "--version" probes overlap: the answer takes about one time limit.
  std::vector<std::future<DetectedAgent>> pending;
  for (const auto& app : apps()) {
    // A task the library chooses to defer runs inside get() below, so it is still answered, only
    // not in parallel.
    pending.push_back(std::async(std::launch::async | std::launch::deferred, [&app] {
      DetectedAgent agent;
      agent.id = app.id;
      agent.display_name = app.display_name;
      agent.restartable_without_quitting = app.restart;
      auto path = config_path(app);
      // Without a base folder there is nothing to probe, so this app returns early with a path for
      // display while the others go on.
      if (!path) {
        agent.config_path = relative_path(app).string();
        return agent;
      }
      agent.config_path = path->string();
      agent.detected = agent_app_installed(app, *path);
      if (!agent.detected) {
        auto config = read_agent_config(*path, app.toml);
        const util::Json* servers = config ? walk(*config, app.servers_path) : nullptr;
        // Any servers object will do here, even an empty one; whether it holds this server's entry
        // is asked separately below.
        agent.detected = servers && servers->is_object();
      }
      agent.already_connected = agent_config_has_server(*path, app.toml, app.servers_path);
      return agent;
    }));
  }
  std::vector<DetectedAgent> out;
  // Waiting in table order keeps the result in that order, whichever probe finishes first.
  for (auto& f : pending) out.push_back(f.get());
  return out;
}

// Decides whether a token goes into the entry and whether the folder and file are made private. An
// app added here needs a matching header field in build_entry.
bool agent_app_carries_header(std::string_view agent_id) {
  return agent_id == "cursor" || agent_id == "claude_desktop" || agent_id == "antigravity" || agent_id == "chatgpt";
}

std::expected<std::string, std::string> write_agent_config(const std::string& agent_id,
                                                           const std::string& streamable_http_url,
                                                           const std::string& sse_url,
                                                           const std::optional<std::string>& token) {
  const AgentApp* app = app_by_id(agent_id);
  if (!app) return std::unexpected("Unknown agent: " + agent_id);
  auto path = config_path(*app);
  if (!path) return std::unexpected("Failed to create config directory: " + path.error());
  // The configuration of an app that reads a header is where its bearer
  // token goes, now or at a later connect: it is made 0600 in folders made
  // 0700 before it holds one. A folder that exists keeps its mode.
  const bool carries_header = agent_app_carries_header(agent_id);
  const bool with_token = token && carries_header;
  if (carries_header) {
    if (auto made = platform::create_private_dirs(path->parent_path()); !made)
      return std::unexpected("Failed to create config directory: " + made.error());
  } else {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("Failed to create config directory: " + ec.message());
  }

  // Stays empty for a missing file and for a blank one, and the merge then starts afresh. Only
  // ENOENT counts as missing: going on after any other read error would replace settings nobody
  // had seen.
  std::optional<std::string> existing;
  if (auto text = vault::read_regular_file(path->string())) {
    if (!util::is_valid_utf8(*text))
      return std::unexpected(std::string("Failed to read existing config: stream did not contain valid UTF-8"));
    if (!util::trim(*text).empty()) existing = std::move(*text);
  } else if (text.error().number != ENOENT) {
    return std::unexpected("Failed to read existing config: " + text.error().text);
  }

  const util::Json entry = build_entry(*app, streamable_http_url, sse_url, token);
  // The TOML merge takes the path down to the entry itself, while the JSON merge takes the path of
  // the list and adds the name on its own.
  std::vector<std::string> entry_path = app->servers_path;
  entry_path.emplace_back(kServerEntryName);
  auto merged = app->toml ? merge_toml(existing, entry_path, entry)
                          : merge_json(existing, app->servers_path, entry);
  if (!merged) return std::unexpected(merged.error());
  // A file that exists keeps its mode unless the token goes into it: then it
  // is made 0600 first (the link's target, for a linked file), so the token
  // is never in a file others can read.
  if (with_token) {
    std::error_code ec;
    fs::permissions(*path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    // No file yet is fine, since the replacement below creates it with the private mode.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected("Failed to write config: " + ec.message());
  }
  if (auto written = platform::replace_file_keeping_mode(
          *path, *merged, carries_header ? platform::FileMode::Private : platform::FileMode::Normal);
      !written)
    return std::unexpected("Failed to write config: " + written.error());
  return path->string();
}

// Tries the gateway restart, then the desktop file, then the command line. The first that applies
// decides the result; if it fails to start, the next is not tried.
std::expected<void, std::string> launch_agent_app(const std::string& agent_id) {
  const AgentApp* app = app_by_id(agent_id);
  if (!app) return std::unexpected("Unknown agent: " + agent_id);
  if (app->restart) return restart_openclaw_gateway();
  auto started = [](std::expected<void, std::string> r) -> std::expected<void, std::string> {
    if (!r) return std::unexpected("Could not reopen: " + r.error());
    return {};
  };
  if (auto desktop = installed_desktop_file(*app)) return started(platform::start_detached("gio", {"launch", desktop->string()}));
  // Probing first means a missing program ends in the advice to reopen by hand, not in a failed
  // start.
  if (app->cli && cli_answers_version(std::string(*app->cli)))
    return started(platform::start_detached(std::string(*app->cli), {}));
  return std::unexpected(std::string(kNotFoundText));
}

}  // namespace agent_setup
