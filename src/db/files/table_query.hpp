#pragma once
// Agents' reading of a stored table by file name: a page of filtered, sorted
// rows reduced to chosen columns, or an aggregate. Expected refusals are
// result objects with a status; only database failures and an ambiguous file
// name are errors.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "db/files/table_rows.hpp"
#include "util/json.hpp"

namespace db {

struct TableQuery {
  std::string file_name;
  std::optional<std::string> sheet;
  std::vector<TableFilter> filters;
  std::optional<std::vector<std::string>> columns;  // none: every column
  std::optional<TableSort> sort;
  std::uint64_t limit = 100;
  std::uint64_t offset = 0;
  std::optional<TableAggregate> aggregate;
};

// status "not_found", "not_tabular", "sheet_required", "error" or "ok".
DbResult<util::Json> query_structured_table(const std::string& db_path, const TableQuery& query);

// For tests: not for other modules.
inline constexpr const char* kNotTabularHint =
    "No structured table data indexed for this file yet \u2014 it may predate spreadsheet support, or isn't a "
    "spreadsheet/CSV. Call reindex_file to (re-)parse it, or use fetch_document for its text content.";

}  // namespace db
