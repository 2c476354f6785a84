#pragma once
// The saved configuration "last_config.json" in <base>/VelmorantVault: which
// database and vault were last in use, the connector's port and two switches.
// A convenience record: a missing or damaged file reads as nothing, and no
// failure to read or write it is ever reported.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct LastKnownConfig {
  std::string db_path;
  std::string watch_path;
  std::optional<std::uint16_t> mcp_port;
  std::optional<bool> mcp_enabled;
  std::optional<bool> mcp_lan_access;

  bool operator==(const LastKnownConfig&) const = default;
};

inline constexpr std::string_view kSettingsFolderName = "VelmorantVault";

// <config_base_dir>/VelmorantVault/last_config.json. Creates nothing.
std::filesystem::path last_config_path();

// Two-space indentation, every key present (null written as null), no final newline.
std::string serialize_last_known_config(const LastKnownConfig& config);

// The file form's reader: nothing for a syntax error, trailing text other than
// white space, a repeated key, a missing path or a value of the wrong type.
std::optional<LastKnownConfig> parse_last_known_config(std::string_view text);

std::optional<LastKnownConfig> load_last_config();

// Writes db and watch path and port, keeping mcp_enabled (null when nothing was
// saved) and mcp_lan_access (false when nothing was saved). When the database
// path changes, the old file's bytes are first copied to
// "last_config.previous.json". Written through a temp sibling and a rename, so a
// crash never leaves a torn file.
void save_last_config(std::string_view db_path, std::string_view watch_path, std::uint16_t mcp_port);

// Sets mcp_enabled in an existing file; does nothing when there is none.
void persist_mcp_enabled(bool enabled);

// For tests: not for other modules.
// Sets mcp_lan_access in an existing file; does nothing when there is none.
void persist_mcp_lan_access(bool allowed);

}  // namespace platform
