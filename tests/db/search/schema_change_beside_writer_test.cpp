// Writes to the chunk table (whose triggers feed the full-text table) while
// another connection changes the schema, as the change counters' set-up does.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/index_fixture.hpp"

namespace {

using test_support::IndexTest;

class SchemaChangeBesideWriter : public IndexTest {};

// The other connection's change lands while the writer's statement is being
// compiled, between reading the schema and connecting the full-text table
// (the engine asks the writer's authorizer about the chunk table in between).
// Each write used to fail with "no such table: embeddings".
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
  struct Changer {
    db::GatedConnection conn;
    int left = 0;  // changes still to make during this write
    void change() {
      ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE; DROP TRIGGER IF EXISTS probe; "
                            "CREATE TRIGGER probe AFTER DELETE ON embeddings BEGIN SELECT 1; END; COMMIT;")
                      .has_value());
    }
  } changer{open()};
  auto writer = open();
  sqlite3_set_authorizer(
      writer.handle(),
      [](void* data, int action, const char* table, const char*, const char*, const char*) {
        auto* changer = static_cast<Changer*>(data);
        if (action == SQLITE_INSERT && table && std::strcmp(table, "embeddings") == 0 && changer->left > 0) {
          --changer->left;
          changer->change();
        }
        return SQLITE_OK;
      },
      &changer);
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i) {
      changer.change();
      changer.left = 2;
      auto rc = c.write(writer, i);
      EXPECT_TRUE(rc.has_value()) << c.what << ", write " << i << ": " << (rc ? "" : rc.error().message);
    }
  }
  sqlite3_set_authorizer(writer.handle(), nullptr, nullptr);
}

}  // namespace
