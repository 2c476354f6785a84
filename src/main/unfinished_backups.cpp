/*
 * Keeps one small file per running backup, holding the path of its temporary copy. The constructor
 * writes that record and the destructor deletes it, so records found by
 * remove_unfinished_backups() at start belong to runs that were cut short.
 */
#include "main/unfinished_backups.hpp"

#include <unistd.h>

#include <system_error>

#include "platform/known_folders.hpp"
#include "platform/last_config.hpp"
#include "platform/secure_file.hpp"
#include "util/console.hpp"
#include "util/hash.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// The copy's name is the destination's and ".tmp-" with 12 hex digits: a
// record that names anything else is not removed.
bool is_backup_copy_name(const std::string& name) {
  const auto mark = name.rfind(".tmp-");
  // The last mark must be followed by exactly 12 characters: "notes.db.tmp-0123456789ab" has 17
  // from the mark on and passes. Uppercase digits fail below.
  if (mark == std::string::npos || name.size() - mark != 5 + 12) return false;
  for (std::size_t i = mark + 5; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

fs::path unfinished_backups_folder() {
  return platform::config_base_dir() / std::string(platform::kSettingsFolderName) / "unfinished-backups";
}

UnfinishedBackup::UnfinishedBackup(const std::string& copy_path) {
  const fs::path folder = unfinished_backups_folder();
  if (auto made = platform::create_private_dirs(folder); !made) {
    util::console::err("Could not record the backup in progress: " + made.error());
    return;
  }
  // A random name lets several backups hold records side by side, and exclusive creation never
  // overwrites one.
  const fs::path record = folder / util::to_hex(util::random_bytes(8));
  if (auto written = platform::create_private_file_exclusive(record, copy_path); !written || !*written) {
    util::console::err("Could not record the backup in progress: " +
                       (written ? std::string("the record exists") : written.error()));
    return;
  }
  // Set only after a successful write; while empty, the destructor has nothing to delete.
  record_ = record;
}

UnfinishedBackup::~UnfinishedBackup() {
  if (!record_.empty()) ::unlink(record_.c_str());
}

void remove_unfinished_backups() {
  std::error_code ec;
  for (fs::directory_iterator it(unfinished_backups_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path record = it->path();
    if (auto copy = platform::read_file(record)) {
      const fs::path copy_path(*copy);
      // A relative path would depend on this run's working directory, so only absolute ones are
      // acted on.
      if (copy_path.is_absolute() && is_backup_copy_name(copy_path.filename().string())) {
        // The empty suffix is the copy itself; the others are SQLite's side files.
        for (const char* suffix : {"", "-journal", "-wal"}) {
          const std::string leftover = *copy + suffix;
          if (::unlink(leftover.c_str()) == 0)
            util::console::out("Removed the copy an unfinished backup left: " + leftover);
        }
      }
    }
    ::unlink(record.c_str());
  }
}

}  // namespace app
