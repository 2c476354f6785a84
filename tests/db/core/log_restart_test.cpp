/*
 * Grows a write-ahead log past 8 MiB while an old read pins it, then checks that restart_log
 * shrinks it under continuing load. One connection holds the snapshot, one thread writes and two
 * keep reading; atomics carry the stop signal, the row count and the outcome between threads. The
 * snapshot must be taken before the writing starts and released only once the log is long.
 */
#include "db/core/log_restart.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/db_fixture.hpp"

namespace {

class LogRestartTest : public test_support::DbTest {
 protected:
  // A log file that is missing or can't be read counts as 0 bytes, so the polling loop simply goes
  // on.
  std::uintmax_t log_bytes() {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(db_path_ + "-wal", ec);
    return ec ? 0 : bytes;
  }
};

// A read held on an old snapshot keeps the engine from starting the log over,
// as searches that overlap without a break do; the restart waits for it to
// end while other reads and a writer go on, and every committed row stays.
TEST_F(LogRestartTest, ALogThatReadsKeptLongIsStartedOverBesideReadsAndWrites) {
  {
    auto conn = open();
    ASSERT_TRUE(conn.exec("CREATE TABLE notes (body BLOB)").has_value());
  }
  auto held = open();
  ASSERT_TRUE(held.exec("BEGIN").has_value());
  {
    // A plain BEGIN takes no snapshot; the first read does. The transaction keeps it after the
    // statement is gone.
    auto read = held.prepare("SELECT COUNT(*) FROM notes");
    ASSERT_TRUE(read.has_value() && read->step().has_value());
  }

  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    if (auto conn = db::open_connection(db_path_)) {
      while (!stop) {
        // Only inserts that succeeded are counted, since the final row count must match exactly.
        if (conn->exec("INSERT INTO notes (body) VALUES (randomblob(3000))")) ++written;
      }
    }
    // Set even when the connection couldn't be opened, so the wait for a long log can't spin
    // forever.
    writer_done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto conn = db::open_connection(db_path_);
        if (!conn) continue;
        if (auto count = conn->prepare("SELECT COUNT(*) FROM notes")) (void)count->step();
      }
    });
  }
  constexpr std::uintmax_t kLong = std::uintmax_t{8} << 20;
  while (log_bytes() < kLong && !writer_done) std::this_thread::yield();
  const std::uintmax_t before = log_bytes();
  EXPECT_GE(before, kLong) << "the log was started over while a read held an old snapshot";

  // -1 means not finished, 0 and 1 are the returned flag, and 2 is an error.
  std::atomic<int> restarted{-1};
  std::thread restart([&] {
    auto done = db::restart_log(db_path_, std::chrono::seconds(5), 20);
    restarted = done ? (*done ? 1 : 0) : 2;
  });
  EXPECT_TRUE(held.exec("COMMIT").has_value());
  restart.join();
  // Stopped only after the restart has ended, so that it has to succeed beside live reads and
  // writes.
  stop = true;
  writer.join();
  for (auto& r : readers) r.join();

  EXPECT_EQ(restarted, 1);
  EXPECT_LT(log_bytes(), before / 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), std::to_string(written.load()));
  EXPECT_TRUE(test_support::database_problems(db_path_).empty());
}

}  // namespace
