#pragma once
// Helpers shared by the graph stores: opening a connection as a DbError and
// running bound statements with their failures in the Query case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "db/core/schema.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace db::graph {

inline constexpr std::string_view kProfileId = kProfileEntityId;
inline constexpr std::string_view kProfileType = "User_Profile";
inline constexpr std::string_view kProfileName = "My Profile";

// Engine storage classes, as column_type reports them.
inline constexpr int kInteger = 1;
inline constexpr int kFloat = 2;
inline constexpr int kText = 3;
inline constexpr int kNull = 5;

// A LIKE pattern (used with ESCAPE '\') that finds `text`, lower-cased,
// as a plain substring: agent text must not bring its own wildcards.
inline std::string like_contains(std::string_view text) {
  std::string out = "%";
  for (const char c : util::to_lower(text)) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The text under `key` of a batch item, trimmed; nothing when the item is not
// an object, the value is not a string or it is blank.
inline std::optional<std::string> trimmed_text_field(const util::Json& item, const char* key) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = util::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

inline DbResult<GatedConnection> open_graph_store(const std::string& db_path) {
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(DbError::connection(conn.error()));
  return std::move(*conn);
}

template <typename... Args>
DbResult<Statement> prepare_bound(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(DbError::query(stmt.error()));
  if constexpr (sizeof...(Args) > 0) {
    if (auto rc = stmt->bind_all(args...); !rc) return std::unexpected(DbError::query(rc.error()));
  }
  return std::move(*stmt);
}

// Runs a statement to its end; returns the number of rows it changed.
template <typename... Args>
DbResult<int> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = prepare_bound(conn, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto rc = stmt->run(); !rc) return std::unexpected(DbError::query(rc.error()));
  return conn.changes();
}

// The integer in column 0 of the first row (0 when there is no row).
template <typename... Args>
DbResult<std::int64_t> query_int(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = prepare_bound(conn, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(DbError::query(row.error()));
  return *row ? stmt->column_int(0) : 0;
}

// Puts the user's profile entity back at rowid 1 when it is missing, so links
// from it always have their subject.
inline DbResult<int> ensure_profile_entity(Connection& conn) {
  return run(conn, "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, 1, ?, ?)",
             kProfileId, kProfileType, kProfileName);
}

}  // namespace db::graph
