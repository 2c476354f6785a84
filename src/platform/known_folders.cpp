/*
 * Derives folder paths from environment variables, each with a fixed order of fallbacks, and reads
 * them afresh on each call. Only runtime_dir looks at the disk.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <system_error>

namespace platform {

namespace {
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}
}  // namespace

std::optional<std::filesystem::path> home_dir() { return env_path("HOME"); }

std::optional<std::filesystem::path> user_data_dir() {
  // A relative value is passed over as if unset: XDG_DATA_HOME=data gives $HOME/.local/share.
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_dir() {
  if (auto xdg = env_path("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::filesystem::path config_base_dir() {
  // Uses getenv directly because env_path would turn an empty value into "not set"; a relative
  // value is accepted here as well.
  if (const char* value = std::getenv("VELMORANT_CONFIG_DIR")) return std::filesystem::path(value);
  if (auto data = user_data_dir()) return *data;
  return std::filesystem::path(".");
}

std::optional<std::filesystem::path> runtime_dir() {
  auto dir = env_path("XDG_RUNTIME_DIR");
  std::error_code ec;
  // With the error_code form, a path that cannot be examined counts as no folder instead of
  // throwing.
  if (dir && std::filesystem::is_directory(*dir, ec)) return dir;
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  if (auto tmp = env_path("TMPDIR")) return *tmp;
  return "/tmp";
}

}  // namespace platform
