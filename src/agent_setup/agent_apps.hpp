#pragma once
// The agent desktop apps this computer may have, and writing the connector's
// entry "velmorant-drive" into their configuration files. The files are the
// user's: every other entry is kept, a file that does not parse is never
// rewritten, and a write goes through a temp sibling and a rename.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace agent_setup {

struct DetectedAgent {
  std::string id;
  std::string display_name;
  std::string config_path;
  bool detected = false;
  bool already_connected = false;
  bool restartable_without_quitting = false;
};

void to_json(util::Json& json, const DetectedAgent& agent);

// The five apps, in their fixed order.
std::vector<DetectedAgent> detect_installed_agents();

// Whether the app's entry can carry a request header, and with it the
// agent's bearer token (OpenClaw's cannot: it connects by name only).
bool agent_app_carries_header(std::string_view agent_id);

// Writes the entry, with `token` as its bearer token where the app's entry
// can carry a header; answers the configuration file's path.
[[nodiscard]] std::expected<std::string, std::string> write_agent_config(
    const std::string& agent_id, const std::string& streamable_http_url, const std::string& sse_url,
    const std::optional<std::string>& token = std::nullopt);

// Reopens the app (OpenClaw: restarts its gateway) so it reads the new entry.
[[nodiscard]] std::expected<void, std::string> launch_agent_app(const std::string& agent_id);

// The file's content as JSON (a TOML file converted); nothing when it cannot
// be read or parsed.
std::optional<util::Json> read_agent_config(const std::filesystem::path& path, bool toml);

// True when `program --version` could be started (whatever it answered). A
// program that has not ended after 5 s is killed and still counts.
bool cli_answers_version(const std::string& program);

}  // namespace agent_setup
