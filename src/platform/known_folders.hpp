#pragma once
// Where the system keeps its own folders on Linux.
#include <filesystem>
#include <optional>

namespace platform {

// VELMORANT_CONFIG_DIR when set (even when empty), else $XDG_DATA_HOME, else
// $HOME/.local/share, else ".". Creates nothing.
std::filesystem::path config_base_dir();

// $XDG_CONFIG_HOME, else $HOME/.config; nothing without either.
std::optional<std::filesystem::path> user_config_dir();
// $XDG_DATA_HOME, else $HOME/.local/share; nothing without either.
std::optional<std::filesystem::path> user_data_dir();
// $XDG_RUNTIME_DIR when it names an existing folder.
std::optional<std::filesystem::path> runtime_dir();
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();
std::optional<std::filesystem::path> home_dir();

}  // namespace platform
