#pragma once
// The one set of helpers every store uses (with open_store from connection.hpp):
// running bound statements, placeholder lists for IN clauses and the file name
// of a path. Engine failures of statements come back in the Query case (DbError
// converts from the engine's error); a failed open is the Connection case.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace db {

// A prepared statement with `args` bound from parameter 1.
template <typename... Args>
DbResult<Statement> prepare_bound(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = VTRY(conn.prepare(sql));
  if constexpr (sizeof...(Args) > 0) VTRY_VOID(stmt.bind_all(args...));
  return stmt;
}

// Runs a statement to its end; returns the number of rows it changed.
template <typename... Args>
DbResult<int> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = VTRY(prepare_bound(conn, sql, args...));
  VTRY_VOID(stmt.run());
  return conn.changes();
}

// The integer in column 0 of the first row (0 when there is no row).
template <typename... Args>
DbResult<std::int64_t> query_int(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = VTRY(prepare_bound(conn, sql, args...));
  const bool has_row = VTRY(stmt.step());
  return has_row ? stmt.column_int(0) : 0;
}

// A text column as JSON: null where the column is NULL.
inline util::Json text_or_null(const Statement& stmt, int col) {
  return stmt.is_null(col) ? util::Json(nullptr) : util::Json(stmt.column_text(col));
}

// "?,?,?" for n = 3: the parameter list of an IN clause. Values are bound.
inline std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// "%<text>%" for LIKE ... ESCAPE '\'. A search by pattern keeps the text's
// "%" and "_" as the wildcards they are (the text is a bound value, so it
// never changes the statement); a lookup that must name one file or entity
// takes them, like "\", as the characters themselves.
enum class LikeWildcards { Keep, Escape };
inline std::string like_contains(std::string_view text, LikeWildcards wildcards) {
  std::string out = "%";
  for (const char c : text) {
    if (c == '\\' || (wildcards == LikeWildcards::Escape && (c == '%' || c == '_'))) out += '\\';
    out += c;
  }
  return out + "%";
}

// The last "/"-separated component of a path (a backslash is an ordinary
// file-name character on Linux); the whole text when there is no such
// component (a root, a path ending in "/" or in "..").
inline std::string_view file_name_of(std::string_view path) {
  const std::string_view name = util::after_last_slash(path);
  if (name.empty() || name == "..") return path;
  return name;
}

}  // namespace db
