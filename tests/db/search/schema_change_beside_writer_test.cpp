// Writes to the chunk table (whose triggers feed the full-text table) while
// another connection changes the schema, as the change counters' set-up does.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "support/index_fixture.hpp"

namespace {

using test_support::IndexTest;

class SchemaChangeBesideWriter : public IndexTest {};

// Each of these writes used to fail now and then with "no such table:
// embeddings" when the schema changed while the engine compiled it.
TEST_F(SchemaChangeBesideWriter, NoWriteFails) {
  const std::string insert =
      "INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES (?, 'word', '/v/a.md', "
      "'2025-01-01 10:00:00')";
  struct Case {
    const char* what;
    std::function<db::SqlResult<void>(db::Connection&, int)> write;
  };
  const Case cases[] = {
      {"a kept statement, compiled again after each change",
       [&](db::Connection& conn, int i) -> db::SqlResult<void> {
         auto stmt = VTRY(conn.prepare(insert));
         VTRY_VOID(stmt.bind(1, "kept" + std::to_string(i)));
         return stmt.run();
       }},
      {"a statement compiled for each write",
       [&](db::Connection& conn, int i) -> db::SqlResult<void> {
         auto stmt = VTRY(conn.prepare(insert + " -- " + std::to_string(i)));
         VTRY_VOID(stmt.bind(1, "new" + std::to_string(i)));
         return stmt.run();
       }},
      {"a batch run as text",
       [&](db::Connection& conn, int i) {
         return conn.exec("INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('exec" +
                          std::to_string(i) + "', 'word', '/v/a.md', '2025-01-01 10:00:00')");
       }},
  };
  for (const auto& c : cases) {
    // One change of the schema per write, each landing somewhere in the
    // middle of a write.
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread changer([&] {
      auto conn = db::open_connection(db_path_);
      ASSERT_TRUE(conn.has_value());
      for (int seen = -1; !stop.load();) {
        if (writes.load() == seen) {
          std::this_thread::yield();
          continue;
        }
        seen = writes.load();
        auto rc = conn->exec(
            "BEGIN IMMEDIATE; DROP TRIGGER IF EXISTS probe; "
            "CREATE TRIGGER probe AFTER DELETE ON embeddings BEGIN SELECT 1; END; COMMIT;");
        if (!rc) (void)conn->exec("ROLLBACK");
      }
    });
    int failures = 0;
    std::string first;
    {
      auto writer = open();
      for (int i = 0; i < 1500; ++i) {
        if (auto rc = c.write(writer, i); !rc && failures++ == 0) first = rc.error().message;
        ++writes;
      }
    }
    stop = true;
    changer.join();
    EXPECT_EQ(failures, 0) << c.what << ": " << first;
  }
}

}  // namespace
