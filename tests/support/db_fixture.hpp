#pragma once
// A test fixture with its own folder, a database key file in it (so no keyring
// is touched) and a database path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/core/connection.hpp"
#include "support/descriptors.hpp"
#include "support/test_support.hpp"

namespace test_support {

// What the engine's own checks find wrong with the database at `db_path`:
// the b-tree check ("PRAGMA integrity_check", whose "ok" is no problem) and
// the page authentication check ("PRAGMA cipher_integrity_check", silent when
// every page verifies). Empty when both pass.
inline std::vector<std::string> database_problems(const std::string& db_path) {
  auto conn = db::open_connection(db_path);
  if (!conn) return {"open: " + conn.error().message};
  std::vector<std::string> problems;
  for (const char* pragma : {"PRAGMA integrity_check", "PRAGMA cipher_integrity_check"}) {
    auto check = conn->prepare(pragma);
    if (!check) {
      problems.push_back(std::string(pragma) + ": " + check.error().message);
      continue;
    }
    for (;;) {
      auto row = check->step();
      if (!row) problems.push_back(std::string(pragma) + ": " + row.error().message);
      if (!row || !*row) break;
      if (const std::string line = check->column_text(0); line != "ok") problems.push_back(line);
    }
  }
  return problems;
}

class DbTest : public ::testing::Test {
 protected:
  DbTest()
      : key_env_("VELMORANT_DB_KEY_FILE", (dir_ / "keys" / "db.key").string()),
        db_path_((dir_ / "memory.db").string()) {}
  // Idle connections to this test's files go before its folder does.
  ~DbTest() override { db::close_idle_connections(); }

  // Opens a keyed connection or fails the test.
  db::GatedConnection open() {
    auto conn = db::open_connection(db_path_);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message);
    return conn ? std::move(*conn) : db::GatedConnection();
  }

  // Runs a statement and returns the first column of the first row as text.
  std::string scalar(const std::string& sql) {
    auto conn = open();
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql << ": " << (stmt ? "" : stmt.error().message);
    if (!stmt) return "<error>";
    auto row = stmt->step();
    if (!row || !*row) return "<none>";
    return stmt->column_text(0);
  }

  void exec(const std::string& sql) {
    auto conn = open();
    auto rc = conn.exec(sql);
    ASSERT_TRUE(rc.has_value()) << sql << ": " << (rc ? "" : rc.error().message);
  }

  // The knowledge-graph rows of `subject`, one "predicate object confidence"
  // line each, in predicate and object order.
  std::string triples_of(const std::string& subject) {
    auto conn = open();
    auto stmt = conn.prepare(
        "SELECT predicate || ' ' || object_id || ' ' || confidence_score FROM knowledge_graph WHERE subject_id = ? "
        "ORDER BY predicate, object_id");
    EXPECT_TRUE(stmt);
    if (!stmt) return "<error>";
    EXPECT_TRUE(stmt->bind(1, subject));
    std::string out;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out += stmt->column_text(0) + "\n";
    }
    return out;
  }

  TempDir dir_;
  ScopedEnv key_env_;
  std::string db_path_;
};

}  // namespace test_support
