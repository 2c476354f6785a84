#pragma once
// A backup is copied beside the user's chosen destination and renamed over it
// when complete. While it runs, the copy's path is recorded in the program's
// own settings folder, so that a copy a killed run left behind (often
// hundreds of megabytes, with its journal) is removed at the next start.
#include <filesystem>
#include <string>

namespace app {

// The record of one backup in progress; dropping it ends the record.
class UnfinishedBackup {
 public:
  // Records `copy_path`; a record that cannot be written only costs the
  // clean-up after a kill, so it never stops the backup.
  explicit UnfinishedBackup(const std::string& copy_path);
  ~UnfinishedBackup();
  UnfinishedBackup(const UnfinishedBackup&) = delete;
  UnfinishedBackup& operator=(const UnfinishedBackup&) = delete;

 private:
  std::filesystem::path record_;
};

// Removes every recorded copy with its journal, then the records. Called at
// start, once this instance holds the single-instance lock.
void remove_unfinished_backups();

// For tests: not for other modules.
// The folder of the records.
std::filesystem::path unfinished_backups_folder();

}  // namespace app
