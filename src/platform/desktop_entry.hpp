#pragma once
// Freedesktop .desktop entries the system keeps for itself: the launch-at-login
// entry in ~/.config/autostart and the application entry in
// ~/.local/share/applications that gives notifications their identity.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The running executable (/proc/self/exe); nothing when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// Launch at login: an XDG autostart entry that starts the program with `args`.
class Autostart {
 public:
  // `autostart_dir` is ~/.config/autostart; the entry is <app_id>.desktop in it.
  Autostart(std::filesystem::path autostart_dir, std::string app_id, std::vector<std::string> args);
  // The default: $XDG_CONFIG_HOME/autostart (nothing without a config home).
  static std::optional<Autostart> for_user(std::string app_id, std::vector<std::string> args);

  const std::filesystem::path& entry_path() const { return entry_path_; }
  // The entry exists, reads as a desktop entry and is not Hidden=true.
  bool is_enabled() const;
  // Writes the entry for `executable` (temp sibling + rename).
  [[nodiscard]] std::expected<void, std::string> enable(const std::filesystem::path& executable) const;
  // Removes the entry; a missing entry is not an error.
  [[nodiscard]] std::expected<void, std::string> disable() const;

 private:
  std::filesystem::path entry_path_;
  std::string app_id_;
  std::vector<std::string> args_;
};

// Once per process: ensure_start_menu_shortcut in the user's data home for the
// running executable. Without a data home or executable it does nothing; a
// failure prints "[Velmorant] Failed to register toast identity: <error>".
// Concurrent callers wait for the first attempt.
void register_toast_identity(std::string_view identity);

// For tests: not for other modules.
// One argument of an Exec line, quoted as the desktop-entry format wants
// ("...", with \" \` \$ \\ escaped inside; % doubled).
std::string quote_exec_argument(std::string_view argument);
// Makes sure <applications_dir>/<identity>.desktop exists and carries the
// identity (StartupWMClass). A new entry points at `executable`; an existing
// entry keeps its Exec line. The error is the key-file reader's or writer's text.
[[nodiscard]] std::expected<void, std::string> ensure_start_menu_shortcut(std::string_view identity,
                                                                          const std::filesystem::path& applications_dir,
                                                                          const std::filesystem::path& executable);

}  // namespace platform
