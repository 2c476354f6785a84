#pragma once
// What kind of file a path names, as far as the index cares: source code,
// a file the system indexes at all, a path it never looks at, and the
// fingerprint (modification time text and size) that tells a changed file
// from an unchanged one. Pure path tests, apart from file_fingerprint and
// vault_has_okf_bundle, which read the file system.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ingestion {

// The extension of the path's last component lower-cased (Unicode), or empty
// when the name has no dot, only a leading dot, or is not valid UTF-8.
std::string lower_extension(std::string_view path);

// One of the 47 source-code and configuration extensions.
bool is_code_file(std::string_view path);

// A file the system indexes: code, or one of the document, data, mail and
// media extensions.
bool is_supported_file(std::string_view path);

// True for a path below an ignored folder (version control, dependencies,
// builds, caches), for lock files, the database and key files, and for the
// temporary and backup copies the system or office programs leave.
bool should_ignore_path(std::string_view path);

// The filter of a recursive walk: true for a directory entry (not a link)
// whose own name is an ignored folder name, so the walk leaves it out
// together with everything below it. Files and links are never left out.
bool is_ignored_dir_entry(const std::filesystem::directory_entry& entry);

struct FileFingerprint {
  std::string last_modified;  // local RFC 3339 with offset; empty when unreadable
  std::int64_t size = 0;      // bytes; 0 when unreadable
  bool operator==(const FileFingerprint&) const = default;
};

// The modification time and size that ingestion records in the file cache.
FileFingerprint file_fingerprint(std::string_view path);

namespace okf_sync {

// True when `folder` is a directory holding, at any depth (ignored folders
// left out, links not followed), a ".md" file that begins with a "---" line.
// Reads at most the first five bytes of each Markdown file.
bool vault_has_okf_bundle(std::string_view folder);

// True when the bytes at the start of a file open a front-matter block:
// "---" followed by LF or CR LF.
bool starts_with_front_matter(std::string_view head);

// Reads the first bytes of `path` and applies starts_with_front_matter;
// false when the file cannot be read.
bool file_starts_with_front_matter(const std::filesystem::path& path);

}  // namespace okf_sync

}  // namespace ingestion
