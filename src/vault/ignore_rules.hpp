#pragma once
// Holds ingestion:: names; sits in vault/, below db, because the index store and the mirrors use it too.
// The paths the system never looks at: version control, dependencies, builds
// and caches, lock files, the database and key files, the temporary and
// backup copies the system or office programs leave, and names that are not
// valid UTF-8 (the index, the events and the UI all carry paths as UTF-8
// text, so such a file could never be matched to its record again).
#include <filesystem>
#include <string_view>

namespace ingestion {

// True for a path below an ignored folder (also one above a watch root) and
// for an ignored file name. Pure path test.
bool should_ignore_path(std::string_view path);

// True for a folder name the walk leaves out with everything below it.
bool is_ignored_dir_name(std::string_view name);

// The filter of a recursive walk: true for a directory entry (not a link)
// whose own name is an ignored folder name. Files and links are never left out.
bool is_ignored_dir_entry(const std::filesystem::directory_entry& entry);

}  // namespace ingestion
