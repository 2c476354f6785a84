#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "db/core/connection.hpp"
#include "support/db_fixture.hpp"

namespace {

class WriteBatchTest : public test_support::DbTest {
 protected:
  WriteBatchTest() { exec("CREATE TABLE notes (body TEXT)"); }

  void insert(const std::string& body) {
    auto conn = open();
    auto stmt = conn.prepare("INSERT INTO notes (body) VALUES (?)");
    ASSERT_TRUE(stmt && stmt->bind(1, body) && stmt->run());
  }
  // The notes as this thread sees them, and as a connection of another thread does.
  std::string here() { return scalar("SELECT group_concat(body) FROM notes"); }
  std::string elsewhere() {
    std::string seen;
    std::thread([&] { seen = here(); }).join();
    return seen;
  }
};

TEST_F(WriteBatchTest, WritesLandTogetherAtTheCommitAndTheWritingThreadSeesThemMeanwhile) {
  std::optional<db::BatchCommittedOnExit> batch(std::in_place, db_path_);
  EXPECT_FALSE(db::BatchCommittedOnExit::holds_write_lock());
  insert("a");
  insert("b");
  EXPECT_TRUE(db::BatchCommittedOnExit::holds_write_lock());
  EXPECT_EQ(here(), "a,b");
  EXPECT_EQ(elsewhere(), "");
  ASSERT_TRUE(batch->commit().has_value());
  EXPECT_FALSE(db::BatchCommittedOnExit::holds_write_lock());
  EXPECT_EQ(elsewhere(), "a,b");
  // Writes after a commit begin another transaction, which the end of the batch commits.
  insert("c");
  EXPECT_EQ(elsewhere(), "a,b");
  batch.reset();
  EXPECT_EQ(elsewhere(), "a,b,c");
}

TEST_F(WriteBatchTest, ATransactionInsideTheBatchIsASavepointOfIt) {
  db::BatchCommittedOnExit batch(db_path_);
  insert("kept");
  {
    auto conn = open();
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    ASSERT_TRUE(tx.has_value()) << tx.error().message;
    ASSERT_TRUE(conn.exec("INSERT INTO notes (body) VALUES ('undone')").has_value());
  }  // rolled back to its start
  {
    auto conn = open();
    auto tx = db::Transaction::begin(conn);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn.exec("INSERT INTO notes (body) VALUES ('released')").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(here(), "kept,released");
  EXPECT_EQ(elsewhere(), "");
  ASSERT_TRUE(batch.commit().has_value());
  EXPECT_EQ(elsewhere(), "kept,released");
}

// As its name says, leaving the batch commits what it holds, a step that
// failed after it included; the steps that must land all or not at all run
// in a Transaction inside it, which rolls back alone.
TEST_F(WriteBatchTest, LeavingCommitsEvenAfterAFailedStepButATransactionInsideRollsBackAlone) {
  {
    db::BatchCommittedOnExit batch(db_path_);
    insert("first step");
    auto conn = open();
    EXPECT_FALSE(conn.exec("INSERT INTO missing_table VALUES (1)").has_value());
  }
  EXPECT_EQ(elsewhere(), "first step");
  {
    db::BatchCommittedOnExit batch(db_path_);
    insert("before");
    auto conn = open();
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn.exec("INSERT INTO notes (body) VALUES ('all')").has_value());
    EXPECT_FALSE(conn.exec("INSERT INTO missing_table VALUES (1)").has_value());
  }  // the transaction rolls back; the batch commits what came before it
  EXPECT_EQ(elsewhere(), "first step,before");
}

// begin() takes the write lock at once, so what the caller reads next no
// other writer changes before the commit.
TEST_F(WriteBatchTest, BeginTakesTheWriteLockBeforeTheFirstWrite) {
  db::BatchCommittedOnExit batch(db_path_);
  EXPECT_FALSE(db::BatchCommittedOnExit::holds_write_lock());
  ASSERT_TRUE(batch.begin().has_value());
  EXPECT_TRUE(db::BatchCommittedOnExit::holds_write_lock());
  bool other_got_it = true;
  std::thread([&] {
    auto conn = open();
    db::set_busy_wait(conn, std::chrono::milliseconds(50));
    other_got_it = conn.exec("BEGIN IMMEDIATE").has_value();
    if (other_got_it) (void)conn.exec("ROLLBACK");
    db::set_busy_wait(conn, db::kBusyWait);
  }).join();
  EXPECT_FALSE(other_got_it);
  ASSERT_TRUE(batch.commit().has_value());
  EXPECT_FALSE(db::BatchCommittedOnExit::holds_write_lock());
}

TEST_F(WriteBatchTest, ApartCommitsWhatTheBatchHoldsAndWritesAlone) {
  db::BatchCommittedOnExit batch(db_path_);
  insert("before");
  {
    const db::BatchCommittedOnExit::Apart apart;
    EXPECT_FALSE(db::BatchCommittedOnExit::holds_write_lock());
    EXPECT_EQ(elsewhere(), "before");
    insert("alone");
    EXPECT_EQ(elsewhere(), "before,alone");
  }
  insert("after");
  EXPECT_EQ(elsewhere(), "before,alone");
  ASSERT_TRUE(batch.commit().has_value());
  EXPECT_EQ(elsewhere(), "before,alone,after");
}

TEST_F(WriteBatchTest, AnInnerBatchJoinsTheOuterAndOtherPathsAreNotPartOfIt) {
  const std::string other = (dir_ / "other.db").string();
  db::BatchCommittedOnExit outer(db_path_);
  insert("outer");
  {
    db::BatchCommittedOnExit inner(db_path_);
    insert("inner");
    {
      auto conn = db::open_connection(other);
      ASSERT_TRUE(conn && conn->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(elsewhere(), "");
    ASSERT_TRUE(inner.commit().has_value());  // what this thread's batch holds
  }
  EXPECT_EQ(elsewhere(), "outer,inner");
  std::string counted;
  std::thread([&] {
    auto conn = db::open_connection(other);
    auto stmt = conn->prepare("SELECT COUNT(*) FROM t");
    if (stmt && *stmt->step()) counted = stmt->column_text(0);
  }).join();
  EXPECT_EQ(counted, "1");
}

}  // namespace
