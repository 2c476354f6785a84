#pragma once
// The one error type of every database operation. Its text form is always the
// redacted message (file-system paths and user folder names replaced by
// "<path>"); db_error_message gives the full text for the few callers that need it.
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "db/core/sqlite.hpp"

namespace db {

struct DbError {
  // NotFound: a query that should have found a row found none. Its text is
  // that of a failed query, which is what callers have always shown.
  enum class Kind { Connection, Query, Schema, ReservedEntityId, NotFound };
  Kind kind = Kind::Query;
  std::string detail;

  DbError() = default;
  DbError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}
  // An engine failure is a failed query unless the caller says otherwise, so
  // engine results pass through VTRY in a database operation unwrapped.
  DbError(const SqliteError& e) : kind(Kind::Query), detail(e.message) {}
  DbError(SqliteError&& e) : kind(Kind::Query), detail(std::move(e.message)) {}

  static DbError connection(std::string detail) { return {Kind::Connection, std::move(detail)}; }
  static DbError query(std::string detail) { return {Kind::Query, std::move(detail)}; }
  static DbError schema(std::string detail) { return {Kind::Schema, std::move(detail)}; }
  static DbError reserved_entity_id(std::string entity_id) { return {Kind::ReservedEntityId, std::move(entity_id)}; }
  static DbError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  // "Query returned no rows"
  static DbError no_rows() { return not_found("Query returned no rows"); }
  // "<context>: <engine text>"
  static DbError schema(std::string_view context, const SqliteError& e) {
    return schema(std::string(context) + ": " + e.message);
  }
  static DbError query(const SqliteError& e) { return query(e.message); }
  static DbError connection(const SqliteError& e) { return connection(e.message); }

  bool operator==(const DbError&) const = default;
};

template <typename T>
using DbResult = util::Expected<T, DbError>;

// The unredacted message: the case's template filled with the detail.
std::string db_error_message(const DbError& error);
// The redacted message; what every text conversion of a DbError yields.
std::string fmt_db_error_redacted(const DbError& error);
std::string to_string(const DbError& error);

// For tests: not for other modules.
// The redaction of a message (paths become "<path>", user folders "<path>/").
std::string redact_paths(std::string_view message);

}  // namespace db

template <>
struct fmt::formatter<db::DbError> : fmt::formatter<std::string> {
  auto format(const db::DbError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(db::fmt_db_error_redacted(e), ctx);
  }
};
