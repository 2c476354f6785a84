#pragma once
// The paths the system never looks at: version control, dependencies, builds
// and caches, lock files, the database and key files, the temporary and
// backup copies the system or office programs leave, and names that are not
// valid UTF-8 (the index, the events and the UI all carry paths as UTF-8
// text, so such a file could never be matched to its record again).
//
// The database the system works on now is left out under whatever name it
// has: opening and closing a live SQLite file from this process drops the
// engine's POSIX locks on it, and its side files are no document anyway.
#include <filesystem>
#include <string_view>

namespace vault {

// True for a path below an ignored folder (also one above a watch root), for
// an ignored file name and for the current database's files
// (is_current_database_file).
bool should_ignore_path(std::string_view path);

// `candidate` is the database file at `db_path` or its -wal, -shm or -journal
// file (also when the side file does not exist yet), links resolved. An empty
// db_path matches nothing.
bool is_database_file(std::string_view db_path, const std::filesystem::path& candidate);

// True for a folder name the walk leaves out with everything below it.
bool is_ignored_dir_name(std::string_view name);

// The filter of a recursive walk: true for a directory entry (not a link)
// whose own name is an ignored folder name. Files and links are never left out.
bool is_ignored_dir_entry(const std::filesystem::directory_entry& entry);

}  // namespace vault
