#pragma once
// The query language of stored tables, in memory: reading a cell as a number
// or text, column lookup, filter operators, the row sort and aggregates.
// Cells are typed by what they read as, per pair of cells, never per column.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace db {

struct TableFilter {
  std::string column;
  std::string op;  // eq, neq, gt, gte, lt, lte, contains (exact, case-sensitive)
  util::Json value;
};

struct TableSort {
  std::string column;
  bool ascending = true;
};

struct TableAggregate {
  std::string op;  // count, sum, avg, min, max
  std::optional<std::string> column;
  std::optional<std::string> group_by;
};

using TableRow = std::vector<util::Json>;

// The first header of the same length that equals `name` with ASCII letters
// compared case-blind.
std::optional<std::size_t> find_column(const std::vector<std::string>& headers, std::string_view name);

struct RowKept {};
struct RowDropped {};
struct MissingColumn {
  std::string name;
};
using RowMatch = std::variant<RowKept, RowDropped, MissingColumn>;

// Tests the filters in order; the first failing one drops the row.
RowMatch table_row_matches(const std::vector<std::string>& headers, const TableRow& row,
                           const std::vector<TableFilter>& filters);

// Stable sort by the cells at `column`. A merge sort that only ever compares
// pairs, so columns that mix numbers and texts, or hold NaN, which the cell
// comparison cannot order consistently, still finish with every row kept.
void sort_table_rows(std::vector<TableRow>& rows, std::size_t column, bool ascending);

// One {group, value, count} per group key in byte order, or an error text.
std::expected<std::vector<util::Json>, std::string> aggregate_table_rows(const std::vector<std::string>& headers,
                                                                         const std::vector<TableRow>& rows,
                                                                         std::string_view op,
                                                                         const std::optional<std::string>& column,
                                                                         const std::optional<std::string>& group_by);

// For tests: not for other modules.
// A number: a JSON number, or a text such as " $1,234.50 ", "1e3" or "NaN".
std::optional<double> cell_as_number(const util::Json& cell);
// The text form: "" for null, "true"/"false", the string, the JSON text of a
// number (12, 12.0, 1e21) or of an array or object.
std::string cell_as_text(const util::Json& cell);

}  // namespace db
