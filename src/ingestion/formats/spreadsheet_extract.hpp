#pragma once
// Tables out of CSV files and workbooks (XLSX and ODS read as ZIP + XML, XLS
// through FreeXL). Each file gives a list of SheetTable, which becomes both
// the document text and the structured tables the table tools query.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ingestion/formats/extraction_utils.hpp"
#include "vault/ingestion_error.hpp"
#include "util/json.hpp"

namespace ingestion {

struct SheetTable {
  std::string sheet_name;
  std::vector<std::string> headers;
  std::vector<std::vector<util::Json>> rows;  // each exactly headers.size() values
  bool operator==(const SheetTable&) const = default;
};

// The used rectangle of one sheet, kept sparse: only non-empty cells are
// stored, so a stray far cell or a long run of repeated empty cells costs
// nothing. Coordinates are zero-based sheet positions.
class SheetRange {
 public:
  // Sheets never exceed these (the largest any office suite writes); cells
  // beyond them are dropped.
  static constexpr std::uint32_t kMaxRows = 1'048'576;
  static constexpr std::uint32_t kMaxColumns = 16'384;

  void set(std::uint32_t row, std::uint32_t column, SheetCell cell);
  bool empty() const { return rows_.empty(); }
  std::uint32_t first_row() const { return first_row_; }
  std::uint32_t first_column() const { return first_col_; }
  std::uint32_t width() const { return empty() ? 0 : last_col_ - first_col_ + 1; }
  // Non-empty cells by row, then column.
  const std::map<std::uint32_t, std::map<std::uint32_t, SheetCell>>& rows() const { return rows_; }
  // What the sheet's table would hold, in bytes: its text, and 8 for each
  // cell of every used row across the used width (blank cells included). The
  // readers hold it to kExtractionCap, so a few small cells cannot fan out
  // into gigabytes.
  std::uint64_t table_bytes() const { return text_bytes_ + std::uint64_t{8} * rows_.size() * width(); }

 private:
  std::map<std::uint32_t, std::map<std::uint32_t, SheetCell>> rows_;
  std::uint32_t first_row_ = 0, first_col_ = 0, last_col_ = 0;
  std::uint64_t text_bytes_ = 0;
};

// Finds the header row (the first of the first five used rows with more than
// one filled cell and at least 60 % filled, else the first used row), names
// blank headers "Column_{j}" and repeated ones "{name}_{k}", and takes every
// used row below it. Nothing when the sheet has no data row.
std::optional<SheetTable> build_sheet_table(const std::string& sheet_name, const SheetRange& range);

// "\nSheet: {name}\n", the headers joined by " | ", then one line per row.
std::string format_sheet_text(const std::vector<SheetTable>& tables);

// The document text of a workbook: "Spreadsheet content: " + the tables' text.
std::string spreadsheet_text(const std::vector<SheetTable>& tables);

// Chunks of tables: groups of 10 rows, each "Sheet: {name}\n{header line}\n"
// followed by its rows, so every chunk carries its column names.
std::vector<std::string> sheet_table_chunks(const std::vector<SheetTable>& tables);

// A CSV file as at most one table "Sheet1" (the first record names the
// columns; at most 100,000 data rows).
vault::IngestionResult<std::vector<SheetTable>> extract_csv(const std::filesystem::path& path);
vault::IngestionResult<std::vector<SheetTable>> extract_csv(const std::filesystem::path& path, std::size_t max_rows);

// Workbooks: one table per sheet that holds one, in workbook order. XLSX and
// ODS are preflighted for oversized ZIP entries first.
vault::IngestionResult<std::vector<SheetTable>> extract_xlsx(const std::filesystem::path& path);
vault::IngestionResult<std::vector<SheetTable>> extract_ods(const std::filesystem::path& path);
vault::IngestionResult<std::vector<SheetTable>> extract_xls(const std::filesystem::path& path);

}  // namespace ingestion
