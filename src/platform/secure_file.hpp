#pragma once
// Writing files that hold secrets or settings: always a temporary sibling that is
// flushed and then renamed over the target, so a reader sees the old bytes or the
// new ones, never a torn file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

enum class FileMode { Private /*0600*/, Normal /*0644 less umask*/ };

// Writes `content` to `path` through a temp sibling + fsync + rename. Private
// files are created 0600 and never follow a link at the temp path.
// The error is the system's text for the failing step.
[[nodiscard]] std::expected<void, std::string> write_file_synced(const std::filesystem::path& path,
                                                                 std::string_view content, FileMode mode);

// Replaces the content of a file that belongs to the user (another program's
// settings, or a file the user edits): a symlinked path is followed to its
// target, which is written through a temp sibling + fsync + rename and keeps
// its permission bits; a new file gets `new_file` (Normal: 0644 less umask).
// On any failure the old file is unchanged.
[[nodiscard]] std::expected<void, std::string> replace_file_keeping_mode(const std::filesystem::path& path,
                                                                         std::string_view content,
                                                                         FileMode new_file = FileMode::Normal);

// Creates `path` with `content` only when it does not exist yet (O_EXCL, 0600,
// no link followed). Returns false when the file already existed.
[[nodiscard]] std::expected<bool, std::string> create_private_file_exclusive(const std::filesystem::path& path,
                                                                             std::string_view content);

// Creates the folder and its missing ancestors; folders made here are 0700.
[[nodiscard]] std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Reads a whole file. The error is the system's error code (ENOENT for a
// missing file); its message() is the system's text.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Reads a whole file that must be UTF-8 text: as read_file, and
// std::errc::illegal_byte_sequence when the bytes are not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path);

}  // namespace platform
