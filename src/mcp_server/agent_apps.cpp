/*
 * Finds agent apps on this computer, adds the server entry to their configuration files and
 * reopens the apps. The table in apps() drives all of it: a row tells where the configuration
 * lives, under which keys servers are listed and what shows that the app is installed. Writing
 * resolves the path, reads the old text, builds the entry, merges it and only then replaces the
 * file. JSON is parsed and written out again, while TOML is edited by whole lines so that the
 * user's other text stays as it was. Detection writes no configuration but may run command-line
 * programs.
 */
#include "mcp_server/agent_apps.hpp"

#include <cstdlib>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/secure_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace mcp_server {

namespace {

// Detection probes the apps one after another, and three rows name a program, so three hanging
// programs can hold it up for about 15 seconds.
constexpr auto kVersionProbeLimit = std::chrono::seconds(5);
constexpr auto kRestartLimit = std::chrono::seconds(60);
constexpr std::string_view kNotFoundText =
    "Couldn't find it automatically at a known location \xE2\x80\x94 please reopen it manually.";

// Profile is the home folder, Roaming the user's configuration folder, and CodexHome the folder
// named by CODEX_HOME or else .codex in the home folder.
enum class Base { Profile, Roaming, CodexHome };

// The table fills the rows by position, so a field that is added or moved here must be matched in
// every row of apps().
struct AgentApp {
  std::string_view id;
  std::string_view display_name;
  Base base;
  std::vector<std::string_view> relative;  // under the base folder
  // Keys from the top of the configuration down to the object that holds the server entries:
  // {"mcp", "servers"} stands for servers inside mcp.
  std::vector<std::string> servers_path;
  bool entry_uses_sse = false;
  std::vector<std::string_view> desktop_ids;  // installed-app markers in the applications folders
  // The program is run with --version to detect the app, and started without arguments to open it.
  std::optional<std::string_view> cli;
  std::vector<std::string_view> probe_folders;  // under the profile folder
  // When set, the mere existence of the folder that holds the configuration file counts as
  // installed.
  bool probe_config_folder = false;
  // Opening such an app means running the OpenClaw gateway restart, which is hard-coded, so the
  // flag does not suit another app as it stands.
  bool restart = false;
  // Selects the parser and the merge routine; false means JSON.
  bool toml = false;
};

// Claude Desktop and ChatGPT desktop have no Linux build: nothing marks them
// installed but a configuration the user already has.
const std::vector<AgentApp>& apps() {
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

// The pointer refers to the static table and stays valid until the process ends. An unknown id
// gives null, which callers turn into an error.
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

std::expected<fs::path, std::string> base_dir(Base base) {
  const std::string no_home = "no home folder is known (HOME is not set to an absolute path)";
  switch (base) {
    case Base::Profile:
      if (auto p = profile_dir()) return *p;
      return std::unexpected(no_home);
    case Base::Roaming:
      if (auto p = platform::user_config_dir(); p && p->is_absolute()) return *p;
      return std::unexpected(no_home);
    case Base::CodexHome:
      // A variable that is set but empty counts as unset.
      if (const char* codex = std::getenv("CODEX_HOME"); codex && *codex) return fs::path(codex);
      if (auto p = profile_dir()) return *p / ".codex";
      return std::unexpected(no_home);
  }
  return std::unexpected(no_home);
}

// Used for display when no base folder is known: the user then still sees something like
// ".codex/config.toml" instead of an empty path.
fs::path relative_path(const AgentApp& app) {
  fs::path p = app.base == Base::CodexHome ? fs::path(".codex") : fs::path();
  for (auto part : app.relative) p /= part;
  return p;
}

std::expected<fs::path, std::string> config_path(const AgentApp& app) {
  auto base = base_dir(app.base);
  if (!base) return std::unexpected(base.error());
  fs::path p = *base;
  for (auto part : app.relative) p /= part;
  return p;
}

// The shape of the entry depends on the app. One app gets a command that starts a bridge through
// npx with the SSE address, where -y keeps npx from asking before it installs; the others get the
// HTTP address directly, under the key name their row calls for.
util::Json build_entry(const AgentApp& app, const std::string& http_url, const std::string& sse_url) {
  util::Json entry = util::Json::object();
  if (app.id == "claude_desktop") {
    entry["command"] = "npx";
    entry["args"] = util::Json::array({"-y", std::string(kBridgePackage), sse_url});
  } else if (app.id == "antigravity") {
    entry["serverUrl"] = http_url;
  } else {
    entry["url"] = http_url;
    if (app.id == "openclaw") entry["transport"] = "streamable-http";
  }
  return entry;
}

// The user's own folder comes first, so its desktop file is found before a system-wide one with
// the same name. An unset or empty XDG_DATA_DIRS falls back to the standard pair. Empty and
// relative items are skipped: "/opt/share::rel" adds only /opt/share/applications.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  if (auto data = platform::user_data_dir()) dirs.push_back(*data / "applications");
  const char* raw = std::getenv("XDG_DATA_DIRS");
  std::string list = raw && *raw ? raw : "/usr/local/share:/usr/share";
  std::stringstream in(list);
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty() && fs::path(dir).is_absolute()) dirs.push_back(fs::path(dir) / "applications");
  return dirs;
}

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

bool agent_app_installed(const AgentApp& app, const fs::path& config) {
  // The desktop file is looked up first because the next test starts a process and may wait for
  // its time limit.
  if (installed_desktop_file(app)) return true;
  if (app.cli && cli_answers_version(std::string(*app.cli))) return true;
  return probe_answers(app, config);
}

// --- TOML ---

util::Json toml_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    util::Json obj = util::Json::object();
    for (auto&& [key, value] : *table) obj[std::string(key.str())] = toml_to_json(value);
    return obj;
  }
  if (const auto* array = node.as_array()) {
    util::Json arr = util::Json::array();
    for (const auto& value : *array) arr.push_back(toml_to_json(value));
    return arr;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  // What remains are dates and times, which JSON has no type for, so they become their TOML text.
  std::ostringstream text;
  node.visit([&](const auto& v) { text << v; });
  return text.str();
}

std::expected<toml::table, std::string> parse_toml(const std::string& text) {
  // Turns the library's exception into an error value, with the position in the message so that
  // the user can find the faulty line.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                       e.source().begin.column));
  }
}

bool is_bare_key(std::string_view key) {
  // An empty key is legal in TOML only in quotes.
  if (key.empty()) return false;
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_string(key); }

std::string toml_key_path(const std::vector<std::string>& path) {
  std::string out;
  // Keys that are not bare are quoted, so {"a", "b c"} becomes a."b c" and a dot inside a key
  // cannot split the path.
  for (const auto& key : path) out += (out.empty() ? "" : ".") + toml_key(key);
  return out;
}

std::expected<std::string, std::string> toml_value(const util::Json& value) {
  if (value.is_null()) return std::unexpected(std::string("null isn't representable in TOML."));
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  // Must come before the signed test, because is_number_integer() is true for unsigned values as
  // well.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // TOML integers are signed 64-bit. A larger value, from 9223372036854775808 up, is written as
    // a floating-point number and may lose digits.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return util::format_double(static_cast<double>(u));
    return std::to_string(u);
  }
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return util::format_double(value.get<double>());
  if (value.is_string()) return toml_string(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      // Objects directly in an entry are handled by json_to_toml and get a table of their own;
      // inside an array there is no place for such a header.
      if (element.is_object())
        return std::unexpected(std::string("Nested tables inside arrays aren't supported in config entries."));
      auto text = toml_value(element);
      if (!text) return text;
      out += (first ? "" : ", ") + *text;
      first = false;
    }
    return out + "]";
  }
  return std::unexpected(std::string("Nested tables inside arrays aren't supported in config entries."));
}

// One TOML key path read from `text` at `pos` ("a.b", "\"c d\".e", 'f').
std::optional<std::vector<std::string>> read_key_path(std::string_view text, std::size_t& pos) {
  // On success pos stands behind the path and any blanks after it, at the "=" or "]" if there is
  // one. Dots inside quotes do not split: mcp."a.b" = 1 gives the two keys mcp and a.b.
  std::vector<std::string> keys;
  auto skip_space = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  };
  for (;;) {
    skip_space();
    // Reached for an empty path and also after a trailing dot, as in "a.", since a key must
    // follow.
    if (pos >= text.size()) return std::nullopt;
    std::string key;
    if (text[pos] == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        // The backslash is skipped so that an escaped quote does not end the key: "a\"b" reads as
        // a"b.
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        key += text[pos];
      }
      if (pos >= text.size()) return std::nullopt;
      ++pos;
    } else if (text[pos] == '\'') {
      const auto end = text.find('\'', pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      key = std::string(text.substr(pos + 1, end - pos - 1));
      pos = end + 1;
    } else {
      while (pos < text.size() && is_bare_key(text.substr(pos, 1))) key += text[pos++];
      if (key.empty()) return std::nullopt;
    }
    keys.push_back(std::move(key));
    skip_space();
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return keys;
  }
}

bool has_prefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  // A path counts as its own prefix, so the entry's table and its subtables both match.
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Lines of the document that belong to an earlier line's value (multi-line
// strings and arrays, inline tables): never a header or a key of their own.
void value_spans(const toml::node& node, std::map<std::size_t, std::size_t>& spans) {
  // An ordinary table is only a container, so its members are visited one by one. An inline table
  // is itself a value and falls through to be recorded.
  if (const auto* table = node.as_table(); table && !table->is_inline()) {
    for (auto&& [key, value] : *table) value_spans(value, spans);
    return;
  }
  if (const auto* array = node.as_array(); array && array->is_array_of_tables()) {
    for (const auto& value : *array) value_spans(value, spans);
    return;
  }
  const auto& src = node.source();
  if (src.begin.line == 0) return;
  auto& end = spans[src.begin.line];
  end = std::max<std::size_t>(end, src.end.line);
}

// The document without any earlier "velmorant-drive" entry under `servers`,
// other text as it was.
std::string remove_entry(const std::string& text, const toml::table& doc, const std::vector<std::string>& servers) {
  std::vector<std::string> entry_path = servers;
  entry_path.emplace_back(kServerEntryName);
  std::map<std::size_t, std::size_t> spans;  // 1-based first line -> last line of a value
  value_spans(doc, spans);
  // The pieces keep their line ends, so joining the kept ones gives back the user's text byte for
  // byte.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    const auto end = nl == std::string::npos ? text.size() : nl + 1;
    lines.emplace_back(text.data() + start, end - start);
    start = end;
  }
  // Indexes are line numbers counted from 1; index 0 stays unused.
  std::vector<bool> inside(lines.size() + 2, false);
  for (const auto& [first, last] : spans)
    for (std::size_t l = first + 1; l <= last && l <= lines.size(); ++l) inside[l] = true;

  std::vector<bool> removed(lines.size() + 2, false);
  std::vector<std::string> section;
  bool dropping_section = false;
  for (std::size_t l = 1; l <= lines.size(); ++l) {
    // A line inside a value may look like a header, such as "[1, 2]," in a nested array. Reading
    // it as one would change the current section, so it only shares the fate of the section around
    // it.
    if (inside[l]) {
      if (dropping_section) removed[l] = true;
      continue;
    }
    const std::string_view line = lines[l - 1];
    std::size_t pos = line.find_first_not_of(" \t");
    // Blank lines and comments go with a section that is being dropped, up to the next header;
    // elsewhere they stay.
    if (pos == std::string_view::npos || line[pos] == '#' || line[pos] == '\r' || line[pos] == '\n') {
      if (dropping_section) removed[l] = true;
      continue;
    }
    if (line[pos] == '[') {
      pos += line.compare(pos, 2, "[[") == 0 ? 2 : 1;
      // A header that can't be read gives an empty path, which matches nothing, so its section is
      // kept.
      section = read_key_path(line, pos).value_or(std::vector<std::string>{});
      dropping_section = has_prefix(section, entry_path);
      if (dropping_section) removed[l] = true;
      continue;
    }
    if (dropping_section) {
      removed[l] = true;
      continue;
    }
    auto key = read_key_path(line, pos);
    if (!key) continue;
    // Joining the section with the key finds entries written without a header of their own: under
    // [mcp_servers], both velmorant-drive = {...} and velmorant-drive.url = "..." lead to the
    // entry's path.
    std::vector<std::string> full = section;
    full.insert(full.end(), key->begin(), key->end());
    if (!has_prefix(full, entry_path)) continue;
    removed[l] = true;
    // The following lines of a multi-line value must go too, because left behind they would no
    // longer be valid TOML.
    if (auto span = spans.find(l); span != spans.end())
      for (std::size_t k = l; k <= span->second && k <= lines.size(); ++k) removed[k] = true;
  }
  std::string out;
  for (std::size_t l = 1; l <= lines.size(); ++l)
    if (!removed[l]) out += lines[l - 1];
  return out;
}

// Checks that the server tables can take a new entry, cuts out any earlier one and appends the new
// table at the end of the text. Appending is possible because a TOML header names its full path
// and needs no place near its parent. Nothing is written here; the caller gets the merged text or
// an error.
std::expected<std::string, std::string> merge_toml(const std::optional<std::string>& existing,
                                                   const std::vector<std::string>& servers, const util::Json& entry) {
  std::string text = existing.value_or("");
  if (existing) {
    auto doc = parse_toml(*existing);
    if (!doc) {
      return std::unexpected(fmt::format(
          "Existing config isn't valid TOML ({}) \xE2\x80\x94 fix or back it up before connecting automatically.",
          doc.error()));
    }
    const toml::node* node = &*doc;
    for (const auto& key : servers) {
      const toml::node* next = node->as_table()->get(key);
      // A missing level can't clash with anything; the appended header creates it.
      if (!next) break;
      const auto* table = next->as_table();
      // An inline table is complete as written, and TOML does not allow a later header to extend
      // it, so it is refused along with values that are not tables.
      if (!table || table->is_inline())
        return std::unexpected(fmt::format("\"{}\" in the existing config isn't a TOML table.", key));
      node = next;
    }
    text = remove_entry(*existing, *doc, servers);
  }
  std::vector<std::string> entry_path = servers;
  entry_path.emplace_back(kServerEntryName);
  auto table = json_to_toml(entry_path, entry);
  if (!table) return std::unexpected(table.error());
  // Without this, the new header would land on the user's last line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  // One blank line before the new table (an entry removed at the end may have left it).
  if (text.find_first_not_of(" \t\r\n") != std::string::npos && !text.ends_with("\n\n")) text += '\n';
  text += *table;
  // The splice must give a document whose entry is exactly the new one.
  auto check = parse_toml(text);
  const toml::node* placed = check ? check->at_path(toml_key_path(entry_path)).node() : nullptr;
  // Text that doesn't parse, an entry that isn't there and one with other content all end here,
  // before the file has been touched.
  if (!placed || toml_to_json(*placed) != entry)
    return std::unexpected(std::string("Failed to write config: the entry could not be added to the existing TOML"));
  return text;
}

// --- JSON ---

std::expected<std::string, std::string> merge_json(const std::optional<std::string>& existing,
                                                   const std::vector<std::string>& servers, const util::Json& entry) {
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
    // Missing levels are created on the way down, while a value of another type is reported
    // instead of overwritten. Other servers in the final object stay, and an earlier entry of the
    // same name is replaced.
    if (!node->contains(key)) (*node)[key] = util::Json::object();
    if (!(*node)[key].is_object())
      return std::unexpected(fmt::format("\"{}\" in the existing config isn't a JSON object.", key));
    node = &(*node)[key];
  }
  (*node)[std::string(kServerEntryName)] = entry;
  return util::dump_json(root, 2);
}

// The result points into root and must not outlive it. A missing key or a level that is not an
// object gives null; an empty path gives root itself.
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

std::expected<void, std::string> restart_openclaw_gateway() {
  auto ran = platform::run_with_time_limit("openclaw", {"gateway", "restart"}, kRestartLimit);
  // Two failures are kept apart: the command could not be run at all, or it ran and reported an
  // error of its own.
  if (!ran) return std::unexpected(fmt::format("Could not run `openclaw gateway restart`: {}. Is openclaw on your PATH?", ran.error()));
  if (!ran->success()) return std::unexpected("`openclaw gateway restart` exited with " + ran->text());
  return {};
}

}  // namespace

util::Json detected_agent_json(const DetectedAgent& agent) {
  util::Json j = util::Json::object();
  j["id"] = agent.id;
  j["display_name"] = agent.display_name;
  j["config_path"] = agent.config_path;
  j["detected"] = agent.detected;
  j["already_connected"] = agent.already_connected;
  j["restartable_without_quitting"] = agent.restartable_without_quitting;
  return j;
}

bool cli_answers_version(const std::string& program) {
  // Only whether the program could be run counts. Its exit status is not looked at, so a program
  // that rejects --version still counts as present.
  return platform::run_with_time_limit(program, {"--version"}, kVersionProbeLimit).has_value();
}

std::optional<util::Json> read_agent_config(const fs::path& path, bool toml) {
  // An unreadable file and one that doesn't parse give the same empty result, which suits
  // detection. write_agent_config reads the file itself because it has to report the reason.
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  if (toml) {
    auto doc = parse_toml(*text);
    if (!doc) return std::nullopt;
    return toml_to_json(*doc);
  }
  auto parsed = util::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool agent_config_has_server(const fs::path& path, bool toml, const std::vector<std::string>& servers_path) {
  auto config = read_agent_config(path, toml);
  if (!config) return false;
  const util::Json* servers = walk(*config, servers_path);
  return servers && servers->is_object() && servers->contains(std::string(kServerEntryName));
}

std::vector<DetectedAgent> detect_installed_agents() {
  std::vector<DetectedAgent> out;
  for (const auto& app : apps()) {
    DetectedAgent agent;
    agent.id = app.id;
    agent.display_name = app.display_name;
    agent.restartable_without_quitting = app.restart;
    auto path = config_path(app);
    // Without a base folder the app is still listed, as not detected and with its relative path,
    // so the list has one item per table row.
    if (!path) {
      agent.config_path = relative_path(app).string();
      out.push_back(std::move(agent));
      continue;
    }
    agent.config_path = path->string();
    agent.detected = agent_app_installed(app, *path);
    // A configuration that already holds a servers object counts as a sign of the app too. For
    // rows without other markers this is the only way to be detected.
    if (!agent.detected) {
      auto config = read_agent_config(*path, app.toml);
      const util::Json* servers = config ? walk(*config, app.servers_path) : nullptr;
      agent.detected = servers && servers->is_object();
    }
    agent.already_connected = agent_config_has_server(*path, app.toml, app.servers_path);
    out.push_back(std::move(agent));
  }
  return out;
}

std::expected<std::string, std::string> json_to_toml(const std::vector<std::string>& table_path,
                                                     const util::Json& entry) {
  std::string lines = "[" + toml_key_path(table_path) + "]\n";
  // Subtables are collected apart and put last, because a plain key written after a subtable's
  // header would belong to that subtable. With path s.x, {"env": {"A": "1"}, "url": "u"} gives
  // [s.x] with url, then [s.x.env] with A, although env comes first.
  std::string tables;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it.value().is_object()) {
      auto path = table_path;
      path.push_back(it.key());
      auto sub = json_to_toml(path, it.value());
      if (!sub) return sub;
      tables += "\n" + *sub;
      continue;
    }
    auto value = toml_value(it.value());
    if (!value) return std::unexpected(value.error());
    lines += toml_key(it.key()) + " = " + *value + "\n";
  }
  return lines + tables;
}

std::expected<std::string, std::string> write_agent_config(const std::string& agent_id,
                                                           const std::string& streamable_http_url,
                                                           const std::string& sse_url) {
  const AgentApp* app = app_by_id(agent_id);
  if (!app) return std::unexpected("Unknown agent: " + agent_id);
  auto path = config_path(*app);
  if (!path) return std::unexpected("Failed to create config directory: " + path.error());
  std::error_code ec;
  // An existing folder is no error here. The new file needs its folder, which may be missing if
  // the app has never run.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("Failed to create config directory: " + ec.message());

  std::optional<std::string> existing;
  if (auto text = platform::read_file(*path)) {
    if (!util::is_valid_utf8(*text))
      return std::unexpected(std::string("Failed to read existing config: stream did not contain valid UTF-8"));
    // A file with only white space is treated like a missing one; as JSON it would not parse and
    // would block the connection for no reason.
    if (!util::trim(*text).empty()) existing = std::move(*text);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // Only a missing file may be replaced by a fresh one. After any other read error there may be
    // content that a write would destroy.
    return std::unexpected("Failed to read existing config: " + text.error().message());
  }

  const util::Json entry = build_entry(*app, streamable_http_url, sse_url);
  auto merged = app->toml ? merge_toml(existing, app->servers_path, entry)
                          : merge_json(existing, app->servers_path, entry);
  // Up to this point the configuration file has only been read, so a failed merge leaves it as it
  // was.
  if (!merged) return std::unexpected(merged.error());
  if (auto written = platform::replace_file_keeping_mode(*path, *merged); !written)
    return std::unexpected("Failed to write config: " + written.error());
  return path->string();
}

std::expected<void, std::string> launch_agent_app(const std::string& agent_id) {
  const AgentApp* app = app_by_id(agent_id);
  if (!app) return std::unexpected("Unknown agent: " + agent_id);
  // Tried first, since a restartable app is not opened as a window. After it come the desktop file
  // and then the program, so a row with none of these ends in the text that asks the user to
  // reopen the app.
  if (app->restart) return restart_openclaw_gateway();
  auto started = [](std::expected<void, std::string> r) -> std::expected<void, std::string> {
    if (!r) return std::unexpected("Could not reopen: " + r.error());
    return {};
  };
  if (auto desktop = installed_desktop_file(*app)) return started(platform::start_detached("gio", {"launch", desktop->string()}));
  // The program is probed before it is started, so one that can't be run leads to the not-found
  // text rather than to a start error.
  if (app->cli && cli_answers_version(std::string(*app->cli)))
    return started(platform::start_detached(std::string(*app->cli), {}));
  return std::unexpected(std::string(kNotFoundText));
}

}  // namespace mcp_server
