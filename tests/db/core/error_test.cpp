/*
 * Pins how database errors are classified, worded and stripped of file paths. Errors are built
 * directly for the wording tests and provoked from the engine for the last one, where count_rows
 * carries a failure up through VTRY. The plain message keeps paths, while the redacted form,
 * formatting and to_string hide them, so the tests compare both sides.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/core/store_support.hpp"

namespace {

// Both errors display the same text, so the inequality shows that comparing errors looks at more
// than what is displayed. A caller that must tell a missing row from a failed query has to check
// the kind.
TEST(DbErrorKinds, NotFoundReadsAsAFailedQuery) {
  const db::DbError none = db::DbError::no_rows();
  EXPECT_EQ(none.kind, db::DbError::Kind::NotFound);
  EXPECT_EQ(db::fmt_db_error_redacted(none), "Query execution failed: Query returned no rows");
  EXPECT_NE(none, db::DbError::query("Query returned no rows"));
}

// A path starts at a separator, and one separator inside a word is not enough: "a/b" stays, but
// "a/b/c" loses "/b/c". A letter, colon and slash count as a drive even within a word, hence
// "ab<path>" from "abc:/x". After a relative Users/ or home/ the folder name runs to the next
// slash, so "Users/a and home" goes as one piece and "/b c/d" remains.
TEST(Redaction, ReplacesPathsAndUserFolders) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"no such table: foo", "no such table: foo"},
      {"Database connection failed: unable to open database file: C:\\Users\\ann\\db\\memory.db",
       "Database connection failed: unable to open database file: <path>"},
      {"\\\\server\\share\\x", "<path>"},
      {"\\\\ab rest", "\\\\ab rest"},
      {"a/b", "a/b"},
      {"a/b/c", "a<path>"},
      {"//", "<path>"},
      {"(C:/x/y)", "(<path>)"},
      {"'D:\\a'", "'<path>'"},
      {"ends with C:", "ends with C:"},
      {"src/db/x", "src<path>"},
      {"abc:/x", "ab<path>"},
      // Web addresses keep their scheme; their paths are still hidden.
      {"'url' must start with http:// or https://", "'url' must start with http:// or https://"},
      {"see HTTPS://host/home/ann/x", "see HTTPS://host<path>"},
      {"xhttp://a/b", "xhtt<path>"},
      {"Users/John Smith/notes.txt", "<path>/notes.txt"},
      {"home/bob x/y", "<path>/y"},
      {"Users/a and home/b c/d", "<path>/b c/d"},
      {"Users/alone", "Users/alone"},
      {"Tabelle f\xC3\xBCr Aufgaben", "Tabelle f\xC3\xBCr Aufgaben"},
      {"cannot open '/var/lib/x.db': busy", "cannot open '<path>': busy"},
      // A user name with a blank is never left half in the text.
      {"/home/John Smith/notes.txt", "<path>"},
      {"open C:\\Users\\John Smith\\notes.txt failed", "open <path> failed"},
      {"/home/ann/x.md and /home/John Smith said, hi", "<path> and <path> Smith said, hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::redact_paths(c.in), c.out) << c.in;
}

TEST(DbErrorText, TemplatesAndRedactedDisplay) {
  EXPECT_EQ(db::db_error_message(db::DbError::connection("x")), "Database connection failed: x");
  EXPECT_EQ(db::db_error_message(db::DbError::query("x")), "Query execution failed: x");
  EXPECT_EQ(db::db_error_message(db::DbError::schema("x")), "Schema initialization failed: x");
  EXPECT_EQ(db::db_error_message(db::DbError::reserved_entity_id("profile-default")),
            "Refusing to write reserved entity id 'profile-default': only the dedicated profile sync path may update "
            "the user profile entity");
  // The context comes first and the engine's text follows after a colon. The path in that text
  // survives in the plain message and disappears only in the formatted one.
  const auto e = db::DbError::schema("entities table", db::SqliteError{1, "disk I/O error at /home/ann/v/m.db"});
  EXPECT_EQ(db::db_error_message(e), "Schema initialization failed: entities table: disk I/O error at /home/ann/v/m.db");
  EXPECT_EQ(fmt::format("{}", e), "Schema initialization failed: entities table: disk I/O error at <path>");
  EXPECT_EQ(db::to_string(e), fmt::format("{}", e));
}

// Either VTRY returns early with the error, so the caller sees a failed prepare or step as the
// function's own result. A query without rows counts as 0, not as NotFound.
db::DbResult<int> count_rows(db::Connection& conn, std::string_view sql) {
  auto stmt = VTRY(conn.prepare(sql));
  const bool has_row = VTRY(stmt.step());
  return has_row ? static_cast<int>(stmt.column_int(0)) : 0;
}

// An engine failure passes through VTRY unwrapped and arrives as a failed
// query carrying the engine's own text; a failed open stays a connection error.
TEST(DbErrorFromEngine, StatementFailuresAreQueryErrorsAndOpenFailuresConnectionErrors) {
  auto conn = db::Connection::open_raw(":memory:");
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(count_rows(*conn, "SELECT 7"), 7);
  // The misspelled keyword is refused while the statement is being prepared, so step() is not
  // reached.
  const auto bad = count_rows(*conn, "SELEC 7");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, db::DbError::Kind::Query);
  EXPECT_EQ(db::db_error_message(bad.error()), "Query execution failed: near \"SELEC\": syntax error");

  // Here the open itself fails, so the kind must be Connection, although the engine reports this
  // failure as well.
  const auto opened = db::open_store("/nonexistent-folder/sub/memory.db");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, db::DbError::Kind::Connection);
}

}  // namespace
