/*
 * Exercises the operations that replace a whole database file: encrypting a plain one in place,
 * writing a passphrase-protected backup, and restoring from it. A restore checks the backup,
 * builds a copy next to the live file, waits for open connections, sets the old database aside
 * under a dated name and puts the copy in its place. The tests look at folder contents and raw
 * bytes as much as at results, because a refusal or failure must leave the live file untouched and
 * no half-made copy behind. Some need a small disk mounted and skip that part where this is not
 * possible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>
#include <thread>

#include "db/core/connection.hpp"
#include "db/core/crypto.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"
#include "support/small_disk.hpp"

namespace {

namespace fs = std::filesystem;

class PlainFile : public test_support::DbTest {
 protected:
  // `open_raw` applies no key, so this writes an ordinary SQLite file. The first body is a marker
  // that can be searched for in the raw bytes.
  void make_plain(const std::string& path) {
    auto conn = db::Connection::open_raw(path);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                           "INSERT INTO notes (body) VALUES ('plain-marker-4411'), ('second');")
                    .has_value());
  }
};

TEST_F(PlainFile, IsEncryptedInPlaceKeepingItsRowsOnce) {
  // The second folder name has an apostrophe, which would end a quoted path early in SQL if it
  // were not escaped.
  for (const std::string folder : {"plain", "O'Brien"}) {
    fs::create_directories(dir_ / folder);
    const std::string path = (dir_ / folder / "memory.db").string();
    make_plain(path);
    // Makes sure the starting point really is plain text. A SQLite header is these 15 characters
    // and a zero byte.
    ASSERT_EQ(test_support::read_all(path).substr(0, 15), "SQLite format 3");
    test_support::StdoutCapture capture1;
    ASSERT_TRUE(db::init_database(path).has_value()) << folder;
    const std::string out = capture1.text();
    EXPECT_NE(out.find("[Velmorant] Migrated existing database to encrypted storage\n"), std::string::npos);
    const std::string bytes = test_support::read_all(path);
    EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
    // The header alone could change while rows stayed readable, so the marker is searched for in
    // the whole file.
    EXPECT_EQ(bytes.find("plain-marker-4411"), std::string::npos);
    EXPECT_FALSE(fs::exists(path + ".encrypting"));
    {
      auto conn = db::open_connection(path);
      auto stmt = conn->prepare("SELECT group_concat(body) FROM notes");
      ASSERT_TRUE(stmt.has_value());
      ASSERT_TRUE(stmt->step().value());
      // Both rows, once each and in order: nothing was lost or copied twice on the way.
      EXPECT_EQ(stmt->column_text(0), "plain-marker-4411,second");
    }
    test_support::StdoutCapture capture2;
    ASSERT_TRUE(db::init_database(path).has_value());
    // The second start sees an encrypted file and must not migrate it again.
    EXPECT_EQ(capture2.text().find("Migrated"), std::string::npos);
  }
}

TEST_F(PlainFile, MissingOrForeignFilesAreLeftAlone) {
  // No file means nothing to migrate. The call succeeds and does not create one.
  EXPECT_TRUE(db::crypto::migrate_plaintext_to_encrypted(db_path_).has_value());
  EXPECT_FALSE(fs::exists(db_path_));
  // Content without the SQLite header may be an already encrypted database, so it must be left
  // byte for byte as it is.
  test_support::write_all(db_path_, std::string(8192, 'z'));
  EXPECT_TRUE(db::crypto::migrate_plaintext_to_encrypted(db_path_).has_value());
  EXPECT_EQ(test_support::read_all(db_path_), std::string(8192, 'z'));
}

// Starts from an initialised database whose `marker` setting tells the states apart:
// "before-backup" is in the backup, and the tests change the live value afterwards.
class BackupRestore : public test_support::DbTest {
 protected:
  BackupRestore() {
    // EXPECT rather than ASSERT, since gtest's fatal checks return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(db::init_database(db_path_).has_value());
    exec("INSERT INTO app_settings (key, value) VALUES ('marker', 'before-backup')");
  }
  // Stands in for a user who confirms the restore.
  static bool yes(const std::string&, const std::string&) { return true; }
};

TEST(BackupPassphrase, Rules) {
  // Length is counted in characters, not bytes: eleven two-byte letters are 22 bytes and still too
  // short, while twelve pass. Those twelve also show that just ASCII letters count as letters,
  // since no digit was needed.
  const struct {
    std::string passphrase;
    std::string error;  // empty: accepted
  } cases[] = {
      {"abcdefghij1", "Passphrase must be at least 12 characters (currently 11)."},
      {"abcdefghijkl",
       "Passphrase must contain at least one non-letter character (digit, symbol, or space). All-letter passphrases "
       "of any length are too easy to guess offline against a synced backup file."},
      {"abcdefghijk1", ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "Passphrase must be at least 12 characters (currently 11)."},
      {"correct horse", ""},
  };
  for (const auto& c : cases) {
    auto rc = db::crypto::check_backup_passphrase(c.passphrase);
    EXPECT_EQ(rc.has_value() ? "" : rc.error(), c.error) << c.passphrase;
  }
}

TEST_F(BackupRestore, RoundTripWithApostrophesReplacesOverwritesAndSetsAside) {
  // Apostrophe and spaces in both passphrase and path, so that quoting mistakes surface in the
  // backup as well as in the restore.
  const std::string pass = "it's a s3cret passphrase";
  const std::string dest = (dir_ / "my 'backup'.velmorantbackup").string();
  // An existing file at the destination is replaced without being opened as a database first.
  test_support::write_all(dest, "an older backup that is not even a database");
  test_support::StdoutCapture capture3;
  auto saved = db::crypto::backup_database(db_path_, dest, pass);
  capture3.text();
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, dest);
  // The setting's value must not be readable in the backup's bytes.
  EXPECT_EQ(test_support::read_all(dest).find("before-backup"), std::string::npos);
  // Only the backup itself is left in the folder.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
  }

  // Makes the live database differ from the backup; otherwise a restore that did nothing would
  // pass.
  exec("UPDATE app_settings SET value = 'after-backup' WHERE key = 'marker'");
  test_support::StdoutCapture capture4;
  auto restored = db::crypto::restore_database(db_path_, dest, pass, yes);
  const std::string out = capture4.text();
  ASSERT_TRUE(restored.has_value()) << restored.error();
  // The result is the path of the set-aside database, not of the restored one.
  EXPECT_EQ(restored->rfind(db_path_ + ".before-restore-", 0), 0u);
  // The date and time are always 15 characters, so the length is checked against an example
  // without knowing the actual time.
  EXPECT_EQ(restored->size(), db_path_.size() + std::string(".before-restore-20250101-120000").size());
  EXPECT_TRUE(fs::exists(*restored));
  EXPECT_FALSE(fs::exists(db_path_ + ".restoring"));
  // This read must go to the new file. A connection kept from before the restore would still show
  // "after-backup".
  EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'marker'"), "before-backup");
  EXPECT_NE(out.find("[Velmorant] Database restored from: " + dest + " \xE2\x80\x94 previous database saved to: "),
            std::string::npos);
}

TEST_F(BackupRestore, RefusalsChangeNothing) {
  const std::string dest = (dir_ / "b.velmorantbackup").string();
  test_support::StdoutCapture capture5;
  ASSERT_TRUE(db::crypto::backup_database(db_path_, dest, "right passphrase 1").has_value());
  capture5.text();
  // The bytes of the live file before the four refusals, compared with the file once they are
  // over.
  const std::string live = test_support::read_all(db_path_);

  // The backup and passphrase are both right here, so the refused confirmation is the one thing
  // that stops the restore.
  auto declined = db::crypto::restore_database(db_path_, dest, "right passphrase 1",
                                               [](const std::string&, const std::string&) { return false; });
  EXPECT_EQ(declined.error(), "Restore database cancelled: not confirmed.");

  auto wrong = db::crypto::restore_database(db_path_, dest, "wrong passphrase 2", yes);
  EXPECT_EQ(wrong.error(), "restore failed: incorrect passphrase, or not a valid Velmorant backup file");

  // An encrypted file opened with the wrong key looks like random bytes, so a wrong passphrase and
  // a foreign file cannot be told apart and share one message.
  test_support::write_all(dir_ / "junk.velmorantbackup", std::string(4096, 'j'));
  auto junk = db::crypto::restore_database(db_path_, (dir_ / "junk.velmorantbackup").string(), "x", yes);
  EXPECT_EQ(junk.error(), "restore failed: incorrect passphrase, or not a valid Velmorant backup file");

  const std::string missing = (dir_ / "missing.velmorantbackup").string();
  auto absent = db::crypto::restore_database(db_path_, missing, "x", yes);
  EXPECT_EQ(absent.error(), "restore failed: backup file not found: " + missing);

  EXPECT_EQ(test_support::read_all(db_path_), live);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find("before-restore"), std::string::npos);
    EXPECT_EQ(entry.path().string().find(".restoring"), std::string::npos);
  }
}

TEST_F(BackupRestore, RestoreWaitsForOpenConnectionsBeforeSwapping) {
  const std::string dest = (dir_ / "b.velmorantbackup").string();
  test_support::StdoutCapture capture6;
  ASSERT_TRUE(db::crypto::backup_database(db_path_, dest, "right passphrase 1").has_value());
  capture6.text();
  // Changes the value after the backup, so each of the three states has its own: the backup, the
  // live database and the late write.
  exec("UPDATE app_settings SET value = 'newer' WHERE key = 'marker'");

  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    auto conn = db::open_connection(db_path_);
    ASSERT_TRUE(conn.has_value());
    // Keeps the connection open well past the moment the restore starts, which forces the restore
    // to wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Written through a connection opened before the restore: it must land in
    // the file that is set aside, not vanish into an unlinked inode.
    ASSERT_TRUE(conn->exec("UPDATE app_settings SET value = 'late write' WHERE key = 'marker'").has_value());
    writer_done = true;
  });
  // Gives the writer a head start to open its connection. The restore then begins about 250 ms
  // before the late write.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  test_support::StdoutCapture capture7;
  auto restored = db::crypto::restore_database(db_path_, dest, "right passphrase 1", yes);
  capture7.text();
  writer.join();
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_TRUE(writer_done);
  // The restored database shows the backup's value, so the late write did not leak into it.
  EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'marker'"), "before-backup");
  // The set-aside copy holds the late write.
  auto aside = db::open_connection(*restored);
  auto stmt = aside->prepare("SELECT value FROM app_settings WHERE key = 'marker'");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), "late write");
}

// What is in `folder`, by name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted to compare them with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A backup that fails leaves the destination's folder as it was: neither the
// copy in progress nor the engine's journal of it.
TEST_F(BackupRestore, AFailedBackupLeavesNothingBehind) {
  // 1,500,000 random bytes become 3,000,000 hex digits, far more than the 512k disk below can
  // take, and random data does not shrink.
  exec("INSERT INTO app_settings (key, value) VALUES ('bulk', hex(randomblob(1500000)))");
  const struct {
    std::string what;
    const char* room;    // a small disk of this size holds the destination; null: none
    std::string dest;    // under the destination's folder
    std::vector<std::string> left;
  } cases[] = {
      {"no room for the copy", "512k", "b.velmorantbackup", {}},
      {"a folder in the backup's place", nullptr, "taken", {"taken"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The position in the table names the folder, giving dest-0 and dest-1.
    const fs::path folder = dir_ / ("dest-" + std::to_string(&c - cases));
    // Declared inside the loop so that each small disk lasts for one case.
    std::optional<test_support::SmallFileSystem> disk;
    if (c.room) {
      disk.emplace(folder, c.room);
      // GTEST_SKIP returns from the test, so the cases after this one do not run either.
      if (!disk->mounted()) GTEST_SKIP() << "cannot mount a small disk here";
    } else {
      // A folder that is not empty cannot be replaced by a file, so the copy succeeds and the
      // failure comes at the last step.
      fs::create_directories(folder / "taken" / "inside");
    }
    auto saved = db::crypto::backup_database(db_path_, (folder / c.dest).string(), "right passphrase 1");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(names_in(folder), c.left);
  }
}

// A restore that fails after it began copying removes its copy and the
// copy's journal; one killed midway is cleaned up when the database opens.
TEST_F(BackupRestore, AFailedOrKilledRestoreLeavesNoCopyInProgress) {
  const std::string dest = (dir_ / "b.velmorantbackup").string();
  // Makes the backup larger than the 1m disk used further down.
  exec("INSERT INTO app_settings (key, value) VALUES ('bulk', hex(randomblob(1500000)))");
  {
    test_support::StdoutCapture quiet;
    ASSERT_TRUE(db::crypto::backup_database(db_path_, dest, "right passphrase 1").has_value());
  }
  // A journal beside the live database that the engine does not take up.
  test_support::write_all(db_path_ + "-journal", "");
  // The journal is noticed when the old database is about to be set aside, after the copy was
  // made, so this failure has a copy to clean up.
  auto refused = db::crypto::restore_database(db_path_, dest, "right passphrase 1", yes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "failed to set aside the current database before restoring: an unfinished transaction journal is present");
  // Removed so that the later steps work on a database without a leftover journal.
  fs::remove(db_path_ + "-journal");
  EXPECT_FALSE(fs::exists(db_path_ + ".restoring"));
  EXPECT_FALSE(fs::exists(db_path_ + ".restoring-journal"));

  const fs::path small = dir_ / "small";
  test_support::SmallFileSystem disk(small, "1m");
  if (disk.mounted()) {
    // There is no database in this folder yet, so whatever is found afterwards would come from the
    // failed restore.
    auto no_room = db::crypto::restore_database((small / "memory.db").string(), dest, "right passphrase 1", yes);
    ASSERT_FALSE(no_room.has_value());
    EXPECT_EQ(names_in(small), std::vector<std::string>{});
  }

  // Imitates a process killed in mid-restore: a partial copy and its journal, with nobody left to
  // remove them. The next start has to do it.
  test_support::write_all(db_path_ + ".restoring", std::string(4096, 'r'));
  test_support::write_all(db_path_ + ".restoring-journal", std::string(512, 'j'));
  test_support::StdoutCapture quiet;
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  EXPECT_FALSE(fs::exists(db_path_ + ".restoring"));
  EXPECT_FALSE(fs::exists(db_path_ + ".restoring-journal"));
}

// Each restore sets the database it replaces aside; of those copies the
// three newest stay, and copies of other databases are not this one's.
TEST_F(BackupRestore, TheThreeNewestSetAsideCopiesAreKept) {
  const std::string dest = (dir_ / "b.velmorantbackup").string();
  test_support::StdoutCapture quiet;
  ASSERT_TRUE(db::crypto::backup_database(db_path_, dest, "right passphrase 1").has_value());
  // With the copy made by this restore there are five. The three newest are 2022, 2023 and the new
  // one, so 2020 and 2021 have to go.
  const std::vector<std::string> earlier = {"memory.db.before-restore-20200101-000000",
                                            "memory.db.before-restore-20210101-000000",
                                            "memory.db.before-restore-20220101-000000",
                                            "memory.db.before-restore-20230101-000000"};
  for (const auto& name : earlier) test_support::write_all(dir_ / name, name);
  // Older than the others, so it would be the first to go if copies were chosen by the suffix
  // alone and not by the database's own name.
  test_support::write_all(dir_ / "other.db.before-restore-20190101-000000", "other");
  auto restored = db::crypto::restore_database(db_path_, dest, "right passphrase 1", yes);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  std::vector<std::string> copies;
  for (const auto& name : names_in(dir_.path()))
    if (name.find(".before-restore-") != std::string::npos) copies.push_back(name);
  // The names are sorted and the date is written year first, so the new copy follows 2023, and
  // "other.db" comes after each "memory.db" name.
  EXPECT_EQ(copies, (std::vector<std::string>{earlier[2], earlier[3], fs::path(*restored).filename().string(),
                                              "other.db.before-restore-20190101-000000"}));
}

}  // namespace
