#pragma once
// Small helpers shared by the file-index stores: opening a connection as a
// DbError, placeholder lists for IN clauses, and the file name of a path.
#include <string>
#include <string_view>
#include <type_traits>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "util/expected.hpp"

namespace db {

inline DbResult<GatedConnection> open_store(const std::string& db_path) {
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(DbError::connection(conn.error()));
  return std::move(*conn);
}

// "?,?,?" for n = 3: the parameter list of an IN clause. Values are bound.
inline std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The last "/"-separated component of a path (a backslash is an ordinary
// file-name character on Linux); the whole text when there is no such
// component (a root, a path ending in "/" or in "..").
inline std::string_view file_name_of(std::string_view path) {
  const auto cut = path.rfind('/');
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "..") return path;
  return name;
}

// Converts an engine failure to the Query case.
template <typename T>
DbResult<T> as_query(SqlResult<T> r) {
  if (!r) return std::unexpected(DbError::query(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace db
