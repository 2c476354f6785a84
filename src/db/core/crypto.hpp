#pragma once
// Whole-file operations on the encrypted database: turning an old plain file
// into an encrypted one, passphrase backups and their restore.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "db/core/sqlite.hpp"

namespace db::crypto {

// Encrypts a plain database file in place with the database key. A missing
// file, an already encrypted file and a file that opens neither way are left
// alone.
SqlResult<void> migrate_plaintext_to_encrypted(const std::string& db_path);

// Copies the whole database into `dest_path`, keyed with `passphrase`. The copy
// is written beside the destination and renamed over it only when complete;
// `before_copy`, when given, learns that copy's path before it is made.
// Returns the destination path.
std::expected<std::string, std::string> backup_database(
    const std::string& db_path, const std::string& dest_path, const std::string& passphrase,
    const std::function<void(const std::string& copy_path)>& before_copy = {});

// Asks the user (title, text) before replacing the live database.
using ConfirmFn = std::function<bool(const std::string& title, const std::string& text)>;

// Replaces the live database with the backup's contents; the previous file is
// kept beside it as "<db>.before-restore-<stamp>", whose path is returned, and
// of such copies the three newest are kept. A failed restore leaves no copy
// in progress ("<db>.restoring") behind.
std::expected<std::string, std::string> restore_database(const std::string& db_path, const std::string& source_path,
                                                         const std::string& passphrase, const ConfirmFn& confirm);

// Removes the copy in progress that a restore killed midway left beside
// `db_path`, with its journal.
void remove_restore_leftovers(const std::string& db_path);

// For tests: not for other modules.
// The passphrase rules of backups; the error is the text shown to the user.
std::expected<void, std::string> check_backup_passphrase(std::string_view passphrase);

}  // namespace db::crypto
