#include "db/core/crypto.hpp"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "db/core/connection.hpp"
#include "util/console.hpp"
#include "util/expected.hpp"
#include "util/mutex.hpp"
#include "util/hash.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace db::crypto {

namespace fs = std::filesystem;

namespace {

constexpr int kCantOpen = 14;  // SQLITE_CANTOPEN

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool probe(Connection& conn) {
  auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master");
  return stmt && stmt->run();
}

constexpr std::string_view kSetAsideMark = ".before-restore-";
// Copies of earlier databases a restore keeps beside the live one.
constexpr std::size_t kSetAsideKept = 3;

util::Mutex& restore_mutex() {
  static util::Mutex mutex;
  return mutex;
}

std::string restoring_path(const std::string& db_path) { return db_path + ".restoring"; }

// Keeps the newest kSetAsideKept copies set aside by restores; their names
// end in the time of the restore, which sorts as the text does.
void remove_older_set_aside_copies(const std::string& db_path) {
  const fs::path live(db_path);
  const std::string prefix = live.filename().string() + std::string(kSetAsideMark);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(live.parent_path().empty() ? fs::path(".") : live.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && it->is_regular_file(ec)) names.push_back(std::move(name));
  }
  if (names.size() <= kSetAsideKept) return;
  std::sort(names.begin(), names.end(), std::greater<>());
  for (std::size_t i = kSetAsideKept; i < names.size(); ++i) {
    const fs::path old = live.parent_path() / names[i];
    if (::unlink(old.c_str()) != 0)
      util::console::err("Could not remove the earlier database " + old.string() + ": " + util::errno_text());
  }
}

// A database file and the journal the engine may leave beside it.
void remove_database_files(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal"}) ::unlink((path + suffix).c_str());
}

bool fsync_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

SqlResult<void> export_encrypted(Connection& conn) {
  return exec_draining_rows(conn, "SELECT sqlcipher_export('encrypted')");
}

SqlResult<void> export_restored(Connection& conn) {
  return exec_draining_rows(conn, "SELECT sqlcipher_export('restored')");
}

}  // namespace

SqlResult<void> migrate_plaintext_to_encrypted(const std::string& db_path) {
  if (!file_exists(db_path)) return {};
  auto key = VTRY(get_or_create_db_key());
  {
    auto keyed = Connection::open_raw(db_path);
    if (keyed && exec_draining_rows(*keyed, "PRAGMA key = " + raw_key_literal(key)) && probe(*keyed)) return {};
  }
  {
    auto plain = Connection::open_raw(db_path);
    if (!plain || !probe(*plain)) return {};
  }
  const std::string side = db_path + ".encrypting";
  ::unlink(side.c_str());
  {
    auto plain = VTRY(Connection::open_raw(db_path));
    if (auto rc = exec_draining_rows(
            plain, "ATTACH DATABASE '" + sql_quote_literal(side) + "' AS encrypted KEY " + raw_key_literal(key));
        !rc) {
      return rc;
    }
    if (auto rc = export_encrypted(plain); !rc) return rc;
    if (auto rc = exec_draining_rows(plain, "DETACH DATABASE encrypted"); !rc) return rc;
  }
  if (::rename(side.c_str(), db_path.c_str()) != 0) {
    return std::unexpected(SqliteError{kCantOpen, "failed to swap in the encrypted database file: " + util::errno_text()});
  }
  util::console::out("Migrated existing database to encrypted storage");
  return {};
}

std::expected<void, std::string> check_backup_passphrase(std::string_view passphrase) {
  const std::size_t count = util::char_count(passphrase);
  if (count < 12) {
    return std::unexpected("Passphrase must be at least 12 characters (currently " + std::to_string(count) + ").");
  }
  bool all_letters = true;
  for (char c : passphrase) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) all_letters = false;
  }
  if (all_letters) {
    return std::unexpected(
        "Passphrase must contain at least one non-letter character (digit, symbol, or space). All-letter "
        "passphrases of any length are too easy to guess offline against a synced backup file.");
  }
  return {};
}

std::expected<std::string, std::string> backup_database(
    const std::string& db_path, const std::string& dest_path, const std::string& passphrase,
    const std::function<void(const std::string& copy_path)>& before_copy) {
  VTRY_VOID(check_backup_passphrase(passphrase));
  // Export into a fresh sibling and rename it over the destination only when
  // complete: an existing backup is replaced whole, and a failed run never
  // leaves a half-written file that looks like a backup, nor its journal.
  const std::string temp = dest_path + ".tmp-" + util::to_hex(util::random_bytes(6));
  auto fail = [&](std::string message) -> std::expected<std::string, std::string> {
    remove_database_files(temp);
    return std::unexpected(std::move(message));
  };
  // The backup holds the user's records: made 0600 (its journal takes the
  // same mode), or with the mode of the backup it replaces.
  if (before_copy) before_copy(temp);
  mode_t mode = 0600;
  if (struct stat st {}; ::stat(dest_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    const bool moded = ::fchmod(fd, mode) == 0;
    const int err = errno;
    ::close(fd);
    if (!moded) return fail(util::errno_text(err));
  } else {
    return std::unexpected(util::errno_text());
  }
  // The connection is closed before a failure is cleaned up, so no journal
  // of the attached copy is written after its removal.
  auto exported = [&]() -> std::expected<void, std::string> {
    auto conn = open_connection(db_path);
    if (!conn) return std::unexpected(conn.error().message);
    if (auto rc = exec_draining_rows(*conn, "ATTACH DATABASE '" + sql_quote_literal(temp) + "' AS backup KEY '" +
                                                sql_quote_literal(passphrase) + "'");
        !rc) {
      return std::unexpected(rc.error().message);
    }
    if (auto rc = exec_draining_rows(*conn, "SELECT sqlcipher_export('backup')"); !rc)
      return std::unexpected(rc.error().message);
    if (auto rc = exec_draining_rows(*conn, "DETACH DATABASE backup"); !rc) return std::unexpected(rc.error().message);
    return {};
  }();
  if (!exported) return fail(exported.error());
  if (!fsync_path(temp)) return fail(util::errno_text());
  if (::rename(temp.c_str(), dest_path.c_str()) != 0) return fail(util::errno_text());
  util::console::out("Database backed up to: " + dest_path);
  return dest_path;
}

std::expected<std::string, std::string> restore_database(const std::string& db_path, const std::string& source_path,
                                                         const std::string& passphrase, const ConfirmFn& confirm) {
  const std::string text =
      "This will replace your entire live vault database with the contents of the selected backup file. Your "
      "current database will be renamed aside as a safety copy, but anything since that backup will be gone from "
      "the active vault. Continue?";
  if (!confirm || !confirm("Restore Database", text)) {
    return std::unexpected(std::string("Restore database cancelled: not confirmed."));
  }
  if (!file_exists(source_path)) {
    return std::unexpected("restore failed: backup file not found: " + source_path);
  }
  // One restore at a time, and never beside the removal of what a killed one left.
  util::MutexLock serial(restore_mutex());
  const std::string restoring = restoring_path(db_path);
  auto fail = [&](std::string message) -> std::expected<std::string, std::string> {
    remove_database_files(restoring);
    return std::unexpected(std::move(message));
  };
  auto key = get_or_create_db_key();
  if (!key) return std::unexpected(key.error().message);
  remove_database_files(restoring);
  // The copy's connection is closed before a failure is cleaned up.
  auto exported = [&]() -> std::expected<void, std::string> {
    auto source = Connection::open_raw(source_path);
    if (!source) return std::unexpected(source.error().message);
    if (auto rc = exec_draining_rows(*source, "PRAGMA key = '" + sql_quote_literal(passphrase) + "'"); !rc)
      return std::unexpected(rc.error().message);
    if (!probe(*source))
      return std::unexpected(std::string("restore failed: incorrect passphrase, or not a valid Velmorant backup file"));
    if (auto rc = exec_draining_rows(*source, "ATTACH DATABASE '" + sql_quote_literal(restoring) +
                                                  "' AS restored KEY " + raw_key_literal(*key));
        !rc) {
      return std::unexpected(rc.error().message);
    }
    if (auto rc = export_restored(*source); !rc) return std::unexpected(rc.error().message);
    if (auto rc = exec_draining_rows(*source, "DETACH DATABASE restored"); !rc)
      return std::unexpected(rc.error().message);
    return {};
  }();
  if (!exported) return fail(exported.error());

  const std::string set_aside =
      db_path + std::string(kSetAsideMark) + util::format_local(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
  // On Linux a rename succeeds under open connections, which would then keep
  // writing into the set-aside file; wait until this process has none open.
  ExclusiveDatabaseGate gate(std::chrono::seconds(30));
  if (!gate.acquired()) {
    return fail("failed to set aside the current database before restoring: the database is still in use");
  }
  // A write-ahead log left by a crashed process holds committed data: fold it
  // into the file (the last connection to close removes the log) before the
  // file is set aside.
  if (file_exists(db_path + "-wal") || file_exists(db_path + "-journal")) {
    if (auto conn = Connection::open_raw(db_path)) {
      if (exec_draining_rows(*conn, "PRAGMA key = " + raw_key_literal(*key))) {
        (void)exec_draining_rows(*conn, "PRAGMA wal_checkpoint(TRUNCATE)");
      }
    }
  }
  if (file_exists(db_path + "-journal") || file_exists(db_path + "-wal")) {
    return fail(
        "failed to set aside the current database before restoring: an unfinished transaction journal is present");
  }
  if (file_exists(db_path) && ::rename(db_path.c_str(), set_aside.c_str()) != 0) {
    return fail("failed to set aside the current database before restoring: " + util::errno_text());
  }
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (::rename(restoring.c_str(), db_path.c_str()) == 0) {
      util::console::out("Database restored from: " + source_path + " \xE2\x80\x94 previous database saved to: " +
                         set_aside);
      remove_older_set_aside_copies(db_path);
      return set_aside;
    }
    last_error = util::errno_text();
  }
  if (file_exists(set_aside)) (void)::rename(set_aside.c_str(), db_path.c_str());
  return fail("failed to finish restoring the database: " + last_error);
}

void remove_restore_leftovers(const std::string& db_path) {
  util::MutexLock serial(restore_mutex());
  remove_database_files(restoring_path(db_path));
}

}  // namespace db::crypto
