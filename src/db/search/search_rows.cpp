/*
 * Builds a hit from the statement's current row by checking the types of four consecutive columns
 * before passing their values to classify_document_type, so a mistyped value becomes a query
 * error.
 */
#include "db/search/search_rows.hpp"

#include <sqlite3.h>

#include "db/search/search_filters.hpp"

namespace db {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

std::string column_type_error(const Statement& stmt, int col) {
  // The index counts from the statement's first column, not from `first`: with first = 2, a bad
  // third field reports index 4.
  return std::string("Invalid column type ") + type_name(stmt.column_type(col)) + " at index: " +
         std::to_string(col) + ", name: " + stmt.column_name(col);
}

DbResult<void> check_hit_columns(const Statement& stmt, int first) {
  // The nullable column waits until after this loop, so if first + 2 and first + 3 are both bad,
  // the error names first + 3.
  for (int col : {first, first + 1, first + 3}) {
    if (stmt.column_type(col) != SQLITE_TEXT) return std::unexpected(DbError::query(column_type_error(stmt, col)));
  }
  const int source_type = stmt.column_type(first + 2);
  if (source_type != SQLITE_TEXT && source_type != SQLITE_NULL) {
    return std::unexpected(DbError::query(column_type_error(stmt, first + 2)));
  }
  return {};
}

DbResult<util::Json> hit_from_row(const Statement& stmt, std::string search_type, int first) {
  // Types are checked before any text is read, since SQLite may convert a value on reading and its
  // reported type is then undefined.
  VTRY_VOID(check_hit_columns(stmt, first));
  return classify_document_type(stmt.column_text(first), stmt.column_text(first + 1),
                                stmt.column_optional_text(first + 2), stmt.column_text(first + 3),
                                std::move(search_type));
}

}  // namespace db
