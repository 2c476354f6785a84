#pragma once
// Folders opened beneath the vault's own descriptor. A path checked by name
// can change before it is used: a folder swapped for a symbolic link between
// the check and the write would send the write elsewhere. Resolving every
// component relative to the vault's descriptor, and writing relative to the
// folder's descriptor, leaves no such gap.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vault/regular_file.hpp"

namespace vault {

// The components of `target` below `root` (both compared as written, after
// lexical normalisation); nothing when `target` is not below `root`.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& root, const std::filesystem::path& target);

// The folder `relative` (components below `root`, no "..") opened as a
// descriptor, every component resolved beneath `root`: with openat2 a
// symbolic link may point anywhere that stays inside `root`; where the kernel
// lacks openat2 no component may be a symbolic link. Missing folders are made
// (0755 less umask) when `make_missing`. The error is the errno of the failed
// step (EXDEV or ELOOP for a link that leads out).
[[nodiscard]] std::expected<RegularFile, int> open_dir_beneath(const std::filesystem::path& root,
                                                               const std::filesystem::path& relative,
                                                               bool make_missing);

// Writes `content` as `name` in the folder `dir` through a temporary sibling
// (flushed, then renamed over the name, keeping an existing file's permission
// bits); the system's error text on failure, with the old file untouched.
[[nodiscard]] std::expected<void, std::string> write_file_in_dir(int dir, const std::string& name,
                                                                 std::string_view content);

// Adds `content` to the end of the existing regular file `name` in the folder
// `dir` (no link followed), flushed: costs what is added, not the whole file.
// A failed write is cut back to the old end, so the file is left as it was.
// The file's new size, or the system's error text.
[[nodiscard]] std::expected<std::uintmax_t, std::string> append_file_in_dir(int dir, const std::string& name,
                                                                            std::string_view content);

// The regular file `name` in the folder `dir`, opened for reading without
// following a link and without blocking on a FIFO. ELOOP for a link, EINVAL
// for anything but a regular file, else the errno of the failed step.
[[nodiscard]] std::expected<RegularFile, int> open_file_in_dir(int dir, const std::string& name);

// Copies what is left to read of `from` to `to`; 0 or the errno of the failed
// read or write.
int copy_contents(int from, int to);

// The names in the folder `dir` ("." and ".." left out), or the errno.
[[nodiscard]] std::expected<std::vector<std::string>, int> names_in_dir(int dir);

}  // namespace vault
