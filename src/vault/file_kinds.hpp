#pragma once
// What kind of file a path names, as far as the index cares: source code, or
// a file the system indexes at all (both by the format table). Pure path
// tests, apart from vault_has_okf_bundle, which reads the file system.
#include <filesystem>
#include <string>
#include <string_view>

namespace vault {

// The extension of the path's last component lower-cased (Unicode), or empty
// when the name has no dot, only a leading dot, or is not valid UTF-8.
std::string lower_extension(std::string_view path);

// One of the 47 source-code and configuration extensions.
bool is_code_file(std::string_view path);

// A file the system indexes: code, or one of the document, data, mail and
// media extensions.
bool is_supported_file(std::string_view path);

// One of the files the system itself keeps in a watched folder `root`:
// profile.md, facts.md and its export marker at the top, and the task and
// outcome mirrors ("tasks/<name>.md", "outcomes/<name>.md"). Lexical test.
bool is_own_mirror_file(const std::filesystem::path& root, const std::filesystem::path& path);

namespace okf_sync {

// True when `folder` is a directory holding, at any depth (ignored folders
// left out, links not followed), a ".md" file that begins with a "---" line
// and is not one of the system's own files (is_own_mirror_file).
// Reads at most the first five bytes of each Markdown file.
bool vault_has_okf_bundle(std::string_view folder);

// True when the bytes at the start of a file open a front-matter block:
// "---" followed by LF or CR LF.
bool starts_with_front_matter(std::string_view head);

// Reads the first bytes of `path` and applies starts_with_front_matter;
// false when the file cannot be read.
bool file_starts_with_front_matter(const std::filesystem::path& path);

}  // namespace okf_sync

}  // namespace vault
