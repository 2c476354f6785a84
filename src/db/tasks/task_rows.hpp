#pragma once
// Column readers shared by the task and outcome stores. A required column of
// another storage class is an error of the engine kind, as the engine's own
// typed readers would give.
#include <string>

#include <fmt/format.h>

#include "db/core/sqlite.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace db::tasks {

inline constexpr int kSqlInteger = 1;
inline constexpr int kSqlText = 3;
inline constexpr int kSqlNull = 5;

inline SqliteError column_type_error(const Statement& row, int col) {
  static constexpr const char* kNames[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  const int type = row.column_type(col);
  return SqliteError{20 /* SQLITE_MISMATCH */,
                     fmt::format("Invalid column type {} at index: {}, name: {}", kNames[type >= 1 && type <= 5 ? type : 0],
                                 col, row.column_name(col))};
}

inline SqlResult<std::string> required_text(const Statement& row, int col) {
  if (row.column_type(col) != kSqlText) return std::unexpected(column_type_error(row, col));
  return row.column_text(col);
}

inline SqlResult<util::Json> optional_text(const Statement& row, int col) {
  const int type = row.column_type(col);
  if (type == kSqlNull) return util::Json(nullptr);
  if (type != kSqlText) return std::unexpected(column_type_error(row, col));
  return util::Json(row.column_text(col));
}

inline SqlResult<std::int64_t> required_int(const Statement& row, int col) {
  if (row.column_type(col) != kSqlInteger) return std::unexpected(column_type_error(row, col));
  return row.column_int(col);
}

inline SqlResult<util::Json> optional_int(const Statement& row, int col) {
  const int type = row.column_type(col);
  if (type == kSqlNull) return util::Json(nullptr);
  if (type != kSqlInteger) return std::unexpected(column_type_error(row, col));
  return util::Json(row.column_int(col));
}

// A JSON column that must hold an array of texts; anything else reads as [].
inline util::Json string_array_text(const std::string& text) {
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_array()) return util::Json::array();
  for (const auto& item : *parsed)
    if (!item.is_string()) return util::Json::array();
  return std::move(*parsed);
}

inline util::Json string_array_column(const Statement& row, int col) {
  if (row.column_type(col) != kSqlText) return util::Json::array();
  return string_array_text(row.column_text(col));
}

// Any JSON value the column's text holds; null when NULL or not JSON.
inline util::Json json_column(const Statement& row, int col) {
  if (row.is_null(col)) return nullptr;
  auto parsed = util::parse_json(row.column_text(col));
  return parsed ? std::move(*parsed) : util::Json(nullptr);
}

// An outcome row of "id, [task_id,] outcome_type, title, description, date,
// evidence, related_entities, created_at", task_id only `with_task_id`.
inline SqlResult<util::Json> outcome_row(const Statement& row, bool with_task_id) {
  int col = 0;
  util::Json outcome = util::Json::object();
  outcome["id"] = VTRY(required_text(row, col++));
  if (with_task_id) outcome["task_id"] = VTRY(optional_text(row, col++));
  outcome["outcome_type"] = VTRY(required_text(row, col++));
  outcome["title"] = VTRY(required_text(row, col++));
  outcome["description"] = VTRY(optional_text(row, col++));
  outcome["date"] = VTRY(required_text(row, col++));
  outcome["evidence"] = json_column(row, col++);
  outcome["related_entities"] = string_array_column(row, col++);
  outcome["created_at"] = VTRY(required_text(row, col));
  return outcome;
}

}  // namespace db::tasks
