#pragma once
// Files below a path longer than the system's limit (PATH_MAX): every call
// that takes a path refuses them (ENAMETOOLONG) although they exist, and a
// folder walk can reach them. These calls reach them in steps, each step a
// part of the path shorter than the limit, relative to the folder the step
// before opened. A path within the limit takes the plain call.
#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vault {

// The longest path the system takes whole, in bytes.
inline constexpr std::size_t kPathLimitBytes = PATH_MAX - 1;

// True when the system refuses `path` whole as too long.
bool beyond_path_limit(std::string_view path);

// lstat (`follow` false) or stat of `path`, any length: 0, or the errno.
int stat_any_length(const std::string& path, struct stat& st, bool follow);

// Opens the folder `path` (any length, the last component not followed if
// it is a link) for reading its entries: a descriptor, or minus the errno.
int open_folder_any_length(const std::string& path);

}  // namespace vault
