/*
 * Exercises the path from an encryption key to a usable connection. The key comes from the file
 * named by an environment variable or, when that is unset, from the process-wide credential store,
 * and in both cases a key that cannot be read or is malformed must stop the open rather than be
 * replaced. The later tests cover what lies behind an open: pooled connections and prepared
 * statements that are handed on, the gate that closes idle ones, pages encrypted by the stock
 * cipher, and the wait for another writer's lock. Environment, credential store and pool are
 * shared by the whole process, so fixtures put them back.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include <sqlite3.h>
#include <filesystem>

#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "platform/credential_store.hpp"
#include "support/db_fixture.hpp"
#include "util/mutex.hpp"

namespace {

using test_support::read_all;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_all;

// Generated keys are 64 lower-case hex digits. Keys read from a file may also be upper case, so
// this check is meant for keys the code made itself.
bool is_lower_hex_key(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(DbKeyFile, MadeOnFirstUseInPrivateFileAndFolder) {
  TempDir dir;
  // Two folder levels are missing here, so making the key also has to make its folders.
  const auto key_path = dir / "new" / "deeper" / "db.key";
  // The override lasts as long as `env` lives, so it has to stay in scope until the last key call
  // of the test.
  ScopedEnv env("VELMORANT_DB_KEY_FILE", key_path.string());
  auto key = db::get_or_create_db_key();
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_TRUE(is_lower_hex_key(*key));
  // The file holds exactly the 64 characters of the key.
  EXPECT_EQ(read_all(key_path), *key);  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask drops the file type bits, so that just the permissions are compared: owner read and
  // write here, owner access to the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call must read the stored key back. A fresh key at this point would make a database
  // encrypted with the first one unreadable.
  EXPECT_EQ(db::get_or_create_db_key().value(), *key);
}

TEST(DbKeyFile, OpenInAFolderThatDoesNotExistFailsBeforeAnyKeyIsMade) {
  TempDir dir;
  const auto key_path = dir / "keys" / "db.key";
  ScopedEnv env("VELMORANT_DB_KEY_FILE", key_path.string());
  // The database folder is looked at before the key. In the other order a mistyped path would
  // leave behind a key for a database that was never made.
  auto conn = db::open_connection((dir / "no-such-folder" / "memory.db").string());
  ASSERT_FALSE(conn.has_value());
  EXPECT_FALSE(std::filesystem::exists(key_path));
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

// Whitespace around the key is dropped and upper case is returned unchanged. One digit too few,
// one too many, a non-hex letter and an empty file are refused.
TEST(DbKeyFile, AcceptedAndRefusedContents) {
  const std::string upper(64, 'A');
  const std::string lower = std::string(63, 'b') + "c";
  const struct {
    std::string content;
    std::optional<std::string> key;  // nothing: refused as invalid
  } cases[] = {
      {lower + "\n", lower},
      {"  " + lower + " \r\n", lower},
      {upper, upper},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"", std::nullopt},
  };
  // Each case gets its own folder, so no key file carries over from the case before.
  for (const auto& c : cases) {
    TempDir dir;
    const auto key_path = dir / "db.key";
    write_all(key_path, c.content);
    ScopedEnv env("VELMORANT_DB_KEY_FILE", key_path.string());
    auto key = db::get_or_create_db_key();
    if (c.key) {
      ASSERT_TRUE(key.has_value()) << c.content;
      EXPECT_EQ(*key, *c.key);
    } else {
      ASSERT_FALSE(key.has_value()) << c.content;
      EXPECT_EQ(key.error().message,
                "db key file invalid: " + key_path.string() +
                    " does not contain a valid 64-character hex key \xE2\x80\x94 refusing to treat this as a fresh "
                    "install and generate a replacement. Fix or deliberately remove the file if it's meant to be "
                    "regenerated.");
      // The content may be a damaged copy of the one key that opens an existing database, so
      // overwriting it would destroy the chance of repairing it.
      EXPECT_EQ(read_all(key_path), c.content) << "an invalid key file must stay as it was";
    }
  }
}

TEST(DbKeyFile, UnreadableFileIsAnErrorAndOpenReportsItAsConnection) {
  TempDir dir;
  const auto key_path = dir / "db.key";
  // 32 + 2 + 30 bytes give the right length of 64, but FF and FE cannot occur in UTF-8. The file
  // therefore fails while being read as text, with a different message from that of a malformed
  // key.
  write_all(key_path, std::string(32, 'a') + "\xFF\xFE" + std::string(30, 'a'));
  ScopedEnv env("VELMORANT_DB_KEY_FILE", key_path.string());
  auto key = db::get_or_create_db_key();
  ASSERT_FALSE(key.has_value());
  // `rfind(prefix, 0) == 0` asks whether the text starts with the prefix; what follows it is left
  // open.
  EXPECT_EQ(key.error().message.rfind("db key file read failed: ", 0), 0u) << key.error().message;
  auto conn = db::open_connection((dir / "m.db").string());
  ASSERT_FALSE(conn.has_value());
  // The open passes the key error on unchanged, and wrapping it as a connection error puts the
  // outer prefix in front of it.
  EXPECT_EQ(db::db_error_message(db::DbError::connection(conn.error())).rfind("Database connection failed: db key "
                                                                              "file read failed: ",
                                                                              0),
            0u);
}

TEST(DbKeyFile, ConcurrentFirstOpensAgreeOnOneKey) {
  TempDir dir;
  // The folder is missing as well, so the threads race to create both the folder and the file.
  ScopedEnv env("VELMORANT_DB_KEY_FILE", (dir / "k" / "db.key").string());
  const std::string db_path = (dir / "m.db").string();
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each thread writes its own element of `keys`, so no lock is needed, and the joins make the
    // results visible to the checks.
    threads.emplace_back([&, i] {
      auto k = db::get_or_create_db_key();
      if (k) keys[i] = *k;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // The key handed out must also be the one on disk. A thread returning a key that lost the race
  // would encrypt its database with something nobody stored.
  EXPECT_EQ(read_all(dir / "k" / "db.key"), keys[0]);
}

// An in-memory credential store that can be told to fail.
class FakeStore : public platform::CredentialStore {
 public:
  // There are three outcomes: an error when the store cannot be read, an empty optional when it
  // has no such entry, and the secret. Keeping the first two apart lets the caller make a new key
  // just in the second case.
  std::expected<std::optional<std::string>, std::string> get(std::string_view entry) override {
    util::MutexLock lock(mutex);
    // Counted before the failure check, so failed reads show up in `reads_seen` too.
    ++reads;
    if (fail_reads) return std::unexpected(std::string("the keyring is locked"));
    auto it = entries.find(std::string(entry));
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  std::expected<std::string, std::string> create(std::string_view entry, std::string_view secret) override {
    util::MutexLock lock(mutex);
    // `emplace` leaves an existing entry alone, and the stored value is returned rather than the
    // one passed in. Two callers creating at the same time therefore end up with the same secret.
    auto [it, inserted] = entries.emplace(std::string(entry), std::string(secret));
    // Counts calls, including those that found the entry already there.
    ++creates;
    return it->second;
  }
  std::expected<void, std::string> set(std::string_view entry, std::string_view secret) override {
    util::MutexLock lock(mutex);
    // Unlike `create`, this replaces what is there.
    entries[std::string(entry)] = std::string(secret);
    return {};
  }
  // What the store holds under `name`; empty when nothing.
  std::string entry(const std::string& name) {
    // Looks into the map directly, so a test can inspect an entry without changing the read count.
    util::MutexLock lock(mutex);
    auto it = entries.find(name);
    return it == entries.end() ? std::string() : it->second;
  }
  int creates_seen() {
    util::MutexLock lock(mutex);
    return creates;
  }
  int reads_seen() {
    util::MutexLock lock(mutex);
    return reads;
  }
  void fail_reads_from_now(bool fail) {
    util::MutexLock lock(mutex);
    fail_reads = fail;
  }

 private:
  // Guards the map, the switch and both counters. Each public method takes the lock itself and it
  // is not held between calls, so one method must not call another while holding it.
  util::Mutex mutex;
  std::map<std::string, std::string> entries GUARDED_BY(mutex);
  bool fail_reads GUARDED_BY(mutex) = false;
  int creates GUARDED_BY(mutex) = 0;
  int reads GUARDED_BY(mutex) = 0;
};

// Runs the key code against the fake store. The fake is installed for the whole process, so the
// destructor must take it out again before another test opens a database.
class CredentialStoreKey : public ::testing::Test {
 protected:
  // Passing nothing unsets the variable for the test. With a key file configured the store would
  // not be the source of the key.
  CredentialStoreKey() : env_("VELMORANT_DB_KEY_FILE", std::nullopt), store_(std::make_shared<FakeStore>()) {
    platform::set_credential_store(store_);
  }
  ~CredentialStoreKey() override { platform::set_credential_store(nullptr); }
  ScopedEnv env_;
  std::shared_ptr<FakeStore> store_;
  TempDir dir_;
};

TEST_F(CredentialStoreKey, FirstOpenStoresAKeyAndTheNextReadsItBack) {
  const std::string db_path = (dir_ / "memory.db").string();
  ASSERT_TRUE(db::init_database(db_path).has_value());
  const std::string key = store_->entry("db-encryption-key");
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(is_lower_hex_key(key));
  // The second start has to find the stored key. The unchanged entry and the single create call
  // show that it did not make another.
  ASSERT_TRUE(db::init_database(db_path).has_value());
  EXPECT_EQ(store_->entry("db-encryption-key"), key);
  EXPECT_EQ(store_->creates_seen(), 1);
}

TEST_F(CredentialStoreKey, OpensReadTheStoreOncePerDatabasePath) {
  const std::string first = (dir_ / "a.db").string();
  const std::string second = (dir_ / "b.db").string();
  ASSERT_TRUE(db::open_connection(first).has_value());
  const int after_first = store_->reads_seen();
  // The first open may need more than one read, for instance to find the entry missing, so the
  // later counts are compared with this one and not with a fixed number.
  EXPECT_GE(after_first, 1);
  ASSERT_TRUE(db::open_connection(first).has_value());
  ASSERT_TRUE(db::open_connection(first).has_value());
  // The key is remembered per database path, so opening the same path again costs no access to the
  // store.
  EXPECT_EQ(store_->reads_seen(), after_first);

  ASSERT_TRUE(db::open_connection(second).has_value());  // another path reads again
  EXPECT_EQ(store_->reads_seen(), after_first + 1);

  // Drops the remembered keys. Without this call a process would go on using the old key after it
  // had been replaced.
  db::forget_db_key();  // as a flow that replaces the key does
  ASSERT_TRUE(db::open_connection(second).has_value());
  EXPECT_EQ(store_->reads_seen(), after_first + 2);

  // A failed read is not kept: the next open asks again.
  db::forget_db_key();
  store_->fail_reads_from_now(true);
  // `first` was opened several times before, but once its key is forgotten those opens no longer
  // help: the failed read makes this one fail.
  EXPECT_FALSE(db::open_connection(first).has_value());
  store_->fail_reads_from_now(false);
  EXPECT_TRUE(db::open_connection(first).has_value());
}

TEST_F(CredentialStoreKey, ReadFailuresAndForeignEntriesNeverMakeANewKey) {
  store_->fail_reads_from_now(true);
  auto key = db::get_or_create_db_key();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message, "keyring read failed: the keyring is locked");
  // A store that cannot be read may still hold the right key, so no create call may follow the
  // failure.
  EXPECT_EQ(store_->creates_seen(), 0);

  store_->fail_reads_from_now(false);
  // An entry that is not a hex key. It must be turned down before its quote and SQL text can
  // become part of a statement.
  ASSERT_TRUE(store_->set("db-encryption-key", "x'; ATTACH 'evil' AS e; --"));
  key = db::get_or_create_db_key();
  ASSERT_FALSE(key.has_value());
  // A malformed entry is reported like a failed read, and the entry itself stays as it was.
  EXPECT_EQ(key.error().message.rfind("keyring read failed: ", 0), 0u);
  EXPECT_EQ(store_->entry("db-encryption-key"), "x'; ATTACH 'evil' AS e; --");
  EXPECT_EQ(store_->creates_seen(), 0);
}

TEST(FileCredentialStore, EntriesArePrivateFilesAndCreateKeepsTheFirstValue) {
  TempDir dir;
  auto store = platform::make_file_credential_store(dir / "credentials");
  // A missing entry is a success without a value, not an error, even before the folder exists.
  EXPECT_FALSE(store->get("db-encryption-key").value().has_value());
  EXPECT_EQ(store->create("db-encryption-key", "first").value(), "first");
  // The second create returns "first": callers must use the returned value and not the one they
  // passed in.
  EXPECT_EQ(store->create("db-encryption-key", "second").value(), "first");
  EXPECT_EQ(store->get("db-encryption-key").value().value(), "first");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "credentials" / "db-encryption-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An entry name containing "../" is accepted, but it must not be followed as a path. Taken
  // literally it would land beside the credentials folder, at the place checked here.
  ASSERT_TRUE(store->set("../escape", "x").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

class WrongKey : public test_support::DbTest {};

TEST_F(WrongKey, DatabaseKeyedWithAnotherKeyIsReportedNotOverwritten) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  // Without this, content could still be in the -wal file, and the byte comparison at the end
  // would depend on when it was folded in.
  db::close_idle_connections();  // the last close folds the log into the file
  const std::string before = read_all(db_path_);
  // The replacement is well formed, so the key check accepts it and the mismatch shows up when the
  // first page is decrypted.
  write_all(dir_ / "keys" / "db.key", std::string(64, '7'));
  auto rc = db::init_database(db_path_);
  ASSERT_FALSE(rc.has_value());
  // With the wrong key the header does not decrypt to a SQLite one, so the engine's words are
  // "file is not a database". The prefix shows that it failed at the first schema statement.
  EXPECT_EQ(rc.error(), "Failed to initialize database: Schema initialization failed: entities table: file is not a "
                        "database");
  EXPECT_EQ(read_all(db_path_), before);
}

}  // namespace

namespace {

// What one operation leaves on its connection must never reach the next one,
// and a connection must never outlive the file it was opened on.
class ConnectionReuse : public test_support::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::init_database(db_path_).has_value());
    // Made once, outside the cases, so the final count shows whether the row inserted by the
    // abandoned transaction ever became visible.
    exec("CREATE TABLE left_rows(x)");
  }
};

TEST_F(ConnectionReuse, NextOperationStartsCleanWhateverTheLastOneLeft) {
  struct Case {
    const char* what;
    const char* left_behind;
  };
  const Case cases[] = {
      {"an open transaction", "BEGIN IMMEDIATE; INSERT INTO left_rows VALUES('left')"},
      {"an attached database", "ATTACH DATABASE ':memory:' AS side"},
      {"foreign keys turned off", "PRAGMA foreign_keys = OFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope ends the operation. Its closing brace gives the connection back, so the
      // next `open()` may receive the same one.
      auto conn = open();
      ASSERT_TRUE(conn.exec(c.left_behind).has_value());
    }
    auto conn = open();
    // Autocommit is off while a transaction is open, so a nonzero value means that the abandoned
    // one was ended.
    EXPECT_NE(sqlite3_get_autocommit(conn.handle()), 0);
    // In SQLite index 0 is the main database, 1 is temp and 2 is the first attached one. A null
    // name means that nothing is attached.
    EXPECT_EQ(sqlite3_db_name(conn.handle(), 2), nullptr);
    // foreign_keys is a setting of the connection and not of the file, so it would stay off if it
    // were not set again on reuse.
    auto fk = conn.prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.has_value());
    ASSERT_TRUE(fk->step().value());
    EXPECT_EQ(fk->column_int(0), 1);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM left_rows"), "0");
}

TEST_F(ConnectionReuse, FileReplacedAtThePathIsOpenedAfresh) {
  exec("CREATE TABLE marker(x)");
  // Renaming does not disturb an open handle: an idle connection would go on reading the renamed
  // file, which still has `marker`.
  std::filesystem::rename(db_path_, db_path_ + ".aside");
  // The log and its shared-memory file belong to the database just moved away and must not be
  // picked up by the new one at the same path.
  std::filesystem::remove(db_path_ + "-wal");
  std::filesystem::remove(db_path_ + "-shm");
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  // A count of 1 here would mean that a pooled connection to the old file had been handed out.
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'marker'"), "0");
}

TEST_F(ConnectionReuse, ExclusiveGateClosesIdleConnectionsSoTheLogIsFolded) {
  exec("CREATE TABLE marker(x)");
  // The idle connection in the pool keeps the write-ahead log on disk. The check makes sure there
  // is something for the gate to fold.
  ASSERT_TRUE(std::filesystem::exists(db_path_ + "-wal"));
  {
    db::ExclusiveDatabaseGate gate(std::chrono::seconds(5));
    ASSERT_TRUE(gate.acquired());
    // SQLite writes the log back and deletes it when the last connection closes, so the missing
    // file shows that no idle connection was left open.
    EXPECT_FALSE(std::filesystem::exists(db_path_ + "-wal"));
  }
}

}  // namespace

namespace {

// A database written by the engine's stock OpenSSL glue (raw key 0011...eeff,
// 40 rows in `notes`): pages it encrypted and authenticated must read back,
// and pages written here must pass the engine's own integrity check.
class PageCipher : public test_support::DbTest {};

TEST_F(PageCipher, PagesOfTheStockCipherReadAndNewPagesVerify) {
  std::filesystem::create_directories(dir_ / "keys");
  std::filesystem::copy_file(std::string(VELMORANT_SOURCE_DIR) + "/tests/fixtures/engine_page_cipher.db", db_path_,
                             std::filesystem::copy_options::overwrite_existing);
  // The key has to be in place before the first open, since the copied database cannot be
  // decrypted with another one.
  write_all(dir_ / "keys" / "db.key", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  // "harbour note 40" is 15 characters long, which is why substr stops there. The count in front
  // shows that exactly one row has this id.
  EXPECT_EQ(scalar("SELECT count(*) || ':' || substr(body, 1, 15) FROM notes WHERE id = 40"), "1:harbour note 40");
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), "40");
  // Adds a row for each of the 40 there. 300 random bytes become 600 hex digits, so about 24,000
  // characters are written, enough to need new pages.
  exec("INSERT INTO notes(body) SELECT 'written here ' || hex(randomblob(300)) FROM notes");
  // Folds the new pages into the file, so that the check below reads them from there.
  db::close_idle_connections();
  auto conn = open();
  auto check = conn.prepare("PRAGMA cipher_integrity_check");
  ASSERT_TRUE(check.has_value());
  std::vector<std::string> problems;
  while (auto row = check->step()) {
    if (!*row) break;
    problems.push_back(check->column_text(0));
  }
  // gtest evaluates the streamed message just when the check fails, so `front()` is not called on
  // an empty vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE body LIKE 'written here %'"), "40");
}

}  // namespace

namespace {

// A pooled connection keeps its prepared statements: the next prepare of the
// same text reuses one that was given back, with nothing of its last use left.
TEST_F(ConnectionReuse, PreparedStatementsAreReusedCleanAcrossOperations) {
  exec("CREATE TABLE kept(a, b)");
  exec("INSERT INTO kept VALUES (1, 'one'), (2, 'two')");
  // With 2 and 0 bound, only the row with a = 2 matches. With both parameters NULL the second half
  // is true for each row, so leftover bindings would show up as missing rows.
  const std::string sql = "SELECT a FROM kept WHERE a = ? OR ? IS NULL ORDER BY a";
  sqlite3_stmt* first = nullptr;
  {
    auto conn = open();
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt && stmt->bind_all(std::int64_t{2}, std::int64_t{0}));
    ASSERT_TRUE(stmt->step().value());  // left in the middle of its run
    // Kept as a bare address for comparing identity. The statement is still owned by the
    // connection's cache.
    first = stmt->handle();
    // The same text while the first is in use gets a statement of its own.
    auto second = conn.prepare(sql);
    ASSERT_TRUE(second.has_value());
    // Sharing the handle would reset the first statement in the middle of its run and overwrite
    // its bindings.
    EXPECT_NE(second->handle(), first);
    ASSERT_TRUE(second->bind_all(db::Null{}, db::Null{}));
    EXPECT_TRUE(second->step().value());
    EXPECT_EQ(second->column_int(0), 1);
  }
  auto conn = open();  // the pooled connection again
  auto stmt = conn.prepare(sql);
  ASSERT_TRUE(stmt.has_value());
  // At the end of the block the locals are destroyed in reverse order, so the statements go back
  // before their connection does. An equal address then proves reuse instead of a new prepare.
  EXPECT_EQ(stmt->handle(), first);
  // Reset and unbound: both parameters read as NULL, so every row comes back from the start.
  std::vector<std::int64_t> rows;
  while (stmt->step().value()) rows.push_back(stmt->column_int(0));
  EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 2}));

  // A kept statement follows a change of the table it reads.
  {
    // The inner scope gives this statement back to the cache before the table changes, so the next
    // prepare can find it there.
    auto star = conn.prepare("SELECT * FROM kept");
    ASSERT_TRUE(star.has_value());
    EXPECT_EQ(star->column_count(), 2);
  }
  ASSERT_TRUE(conn.exec("ALTER TABLE kept ADD COLUMN c"));
  auto star = conn.prepare("SELECT * FROM kept");
  ASSERT_TRUE(star.has_value());
  // SQLite compiles a stale statement again when it is stepped. The column count is therefore read
  // after the step; before it, the count could still be the old 2.
  ASSERT_TRUE(star->step().value());
  EXPECT_EQ(star->column_count(), 3);
}

}  // namespace

namespace {

// Uses separate connections on separate threads, with `holder` keeping the write lock until its
// COMMIT.
class BusyWait : public test_support::DbTest {};

// A writer waits out another's transaction and then writes; past its limit
// it gives up with the engine's busy error.
TEST_F(BusyWait, AWriterWaitsForTheLockUpToItsLimit) {
  {
    auto conn = open();
    ASSERT_TRUE(conn.exec("CREATE TABLE notes (body TEXT)").has_value());
  }
  auto holder = open();
  // BEGIN IMMEDIATE takes the write lock at once, so it is certain to be held before the other
  // threads start.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO notes VALUES ('held')").has_value());
  std::optional<db::SqlResult<void>> short_wait;
  std::thread([&] {
    auto conn = open();
    // A short limit keeps the test quick: the holder does not commit until this thread has ended,
    // so the insert has to run out of time.
    db::set_busy_wait(conn, std::chrono::milliseconds(20));
    short_wait = conn.exec("INSERT INTO notes VALUES ('gave up')");
    // The limit belongs to the connection, and the connection may be reused from the pool, so the
    // usual value is put back before it is given up.
    db::set_busy_wait(conn, db::kBusyWait);
  }).join();
  ASSERT_TRUE(short_wait.has_value());
  ASSERT_FALSE(short_wait->has_value());
  // The low byte is SQLite's primary result code. The mask also accepts the extended busy codes,
  // which carry details in the higher bits.
  EXPECT_EQ(short_wait->error().code & 0xff, SQLITE_BUSY);

  std::optional<db::SqlResult<void>> usual_wait;
  std::thread waiter([&] {
    auto conn = open();
    usual_wait = conn.exec("INSERT INTO notes VALUES ('waited')");
  });
  // It does not matter whether the waiter has reached its insert by now: it either waits for this
  // COMMIT or finds the lock free.
  EXPECT_TRUE(holder.exec("COMMIT").has_value());
  waiter.join();
  ASSERT_TRUE(usual_wait.has_value());
  EXPECT_TRUE(usual_wait->has_value());
  // "gave up" is missing because the insert that timed out wrote nothing, and "waited" comes after
  // the row it had to wait for.
  EXPECT_EQ(scalar("SELECT group_concat(body) FROM notes"), "held,waited");
}

}  // namespace
