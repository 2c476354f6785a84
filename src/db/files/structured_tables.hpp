#pragma once
// The sheets of spreadsheets and CSV files, one database row per sheet, stored
// per file and replaced whole in one transaction.
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

struct StructuredTable {
  std::string sheet_name;            // "Sheet1" for a CSV file
  std::vector<std::string> headers;  // column names in order
  std::vector<std::vector<util::Json>> rows;  // one JSON value per cell
};

// Replaces every stored table of the file (path normalised) with `tables`;
// all or nothing. An empty list removes the file's tables.
DbResult<void> store_structured_tables(const std::string& db_path, std::string_view file_path,
                                       const std::vector<StructuredTable>& tables);

}  // namespace db
