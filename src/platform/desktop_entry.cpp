/*
 * Builds, reads and removes .desktop files through GLib's key-file API. Autostart owns the path
 * and arguments of one login entry, while ensure_start_menu_shortcut creates or updates an
 * application entry, and register_toast_identity calls it at most once per process. Both writers
 * fill a key file in memory and pass it to write_key_file, which creates the folder and then
 * replaces the file. The target program is passed in by the caller, or found by current_executable
 * for the toast identity.
 */
#include "platform/desktop_entry.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include <glib.h>

#include "platform/known_folders.hpp"
#include "platform/secure_file.hpp"
#include "util/build_info.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"
#include "util/system_error.hpp"

namespace platform {

namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

// Owns the GLib handle, so each early return in the functions below frees it.
struct KeyFile {
  GKeyFile* file = g_key_file_new();
  ~KeyFile() { g_key_file_free(file); }
};

// Takes ownership of the error: the message is copied out before the error is freed, so the caller
// must not touch it again. A null error gives a generic text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string key_file_text(GKeyFile* file) {
  gsize length = 0;
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  // The length comes from GLib, and the buffer is copied because it must go back through g_free.
  std::string text(data, length);
  g_free(data);
  return text;
}

[[nodiscard]] std::expected<void, std::string> write_key_file(const std::filesystem::path& path, GKeyFile* file) {
  if (auto dirs = create_private_dirs(path.parent_path()); !dirs) return dirs;
  return write_file_synced(path, key_file_text(file), FileMode::Normal);
}

}  // namespace

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

// Spaces need no escape, since the whole argument sits inside quotes, but a single % would start a
// field code in an Exec line. For example, the argument a$b 5% becomes "a\$b 5%%". The key-file
// writer later adds its own escaping of backslashes on top of this one.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Members are initialised in the order the class declares them, so entry_path_ reads app_id before
// app_id_ moves it away. Declaring app_id_ first would build the file name from a moved-from
// string.
Autostart::Autostart(std::filesystem::path autostart_dir, std::string app_id, std::vector<std::string> args)
    : entry_path_(std::move(autostart_dir) / (app_id + ".desktop")), app_id_(std::move(app_id)), args_(std::move(args)) {}

std::optional<Autostart> Autostart::for_user(std::string app_id, std::vector<std::string> args) {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return Autostart(*config / "autostart", std::move(app_id), std::move(args));
}

bool Autostart::is_enabled() const {
  KeyFile kf;
  if (!g_key_file_load_from_file(kf.file, entry_path_.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  GError* error = nullptr;
  // A missing Hidden key also sets the error and returns FALSE, so an entry without that key
  // counts as enabled. The error only has to be freed.
  const gboolean hidden = g_key_file_get_boolean(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_HIDDEN, &error);
  if (error != nullptr) g_error_free(error);
  return !hidden;
}

// Builds the entry from nothing, so an existing file is replaced whole, including a Hidden=true
// that had switched it off. The executable and each argument are quoted separately and joined with
// spaces to form the Exec line.
std::expected<void, std::string> Autostart::enable(const std::filesystem::path& executable) const {
  std::string exec = quote_exec_argument(executable.string());
  for (const auto& arg : args_) exec += " " + quote_exec_argument(arg);
  KeyFile kf;
  g_key_file_set_string(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, std::string(util::build_info::kProductName).c_str());
  g_key_file_set_string(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
  g_key_file_set_boolean(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_string(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS, app_id_.c_str());
  g_key_file_set_boolean(kf.file, kGroup, "X-GNOME-Autostart-enabled", TRUE);
  return write_key_file(entry_path_, kf.file);
}

std::expected<void, std::string> Autostart::disable() const {
  if (::unlink(entry_path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(util::errno_text(errno));
  return {};
}

std::expected<void, std::string> ensure_start_menu_shortcut(std::string_view identity,
                                                            const std::filesystem::path& applications_dir,
                                                            const std::filesystem::path& executable) {
  const auto path = applications_dir / (std::string(identity) + ".desktop");
  KeyFile kf;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    // An existing entry keeps its target, even when the program has moved since;
    // one that does not read as a key file is an error, not something to replace.
    GError* error = nullptr;
    // Without these flags the rewrite below would drop the comments and the translated values of
    // other languages from the user's file.
    if (!g_key_file_load_from_file(kf.file, path.c_str(),
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                   &error)) {
      return std::unexpected(take_error(error));
    }
  } else {
    g_key_file_set_string(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, std::string(util::build_info::kProductName).c_str());
    g_key_file_set_string(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC,
                          quote_exec_argument(executable.string()).c_str());
    g_key_file_set_boolean(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  }
  const std::string id(identity);
  // Set for new and existing entries alike, and the file is written back even when the value was
  // already right.
  g_key_file_set_string(kf.file, kGroup, G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS, id.c_str());
  return write_key_file(path, kf.file);
}

void register_toast_identity(std::string_view identity) {
  static util::Mutex mutex;
  static bool attempted GUARDED_BY(mutex) = false;  // set after the first try, whatever its outcome
  util::MutexLock lock(mutex);
  if (attempted) return;
  // Set before the lookups and the write, so a missing folder or a failed write is not tried again
  // in this process. The lock stays held to the end of the function, which is what makes
  // concurrent callers wait.
  attempted = true;
  auto data = user_data_dir();
  auto exe = current_executable();
  if (!data || !exe) return;
  // The path and string work can throw; catching here keeps a failed registration from reaching
  // the caller, who gets only the printed message.
  try {
    if (auto done = ensure_start_menu_shortcut(identity, *data / "applications", *exe); !done) {
      util::console::err("Failed to register toast identity: " + done.error());
    }
  } catch (const std::exception&) {
    util::console::err("Failed to register toast identity: worker thread panicked");
  }
}

}  // namespace platform
