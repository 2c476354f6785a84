/*
 * Stores sparse sheet cells and turns them into tables with a header row, then into text or
 * chunks. The readers fill a range through set, build_sheet_table picks the header and pads the
 * rows below it, and the text functions join the result with " | ". Empty cells are never stored,
 * so the number of entries in a row is its count of filled cells, which the header choice relies
 * on.
 */
#include "ingestion/formats/spreadsheet_extract.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ingestion/formats/spreadsheet_shared.hpp"
#include "util/text.hpp"

namespace ingestion {

using spreadsheet_shared::has_visible_char;

// Empty cells and positions outside the limits are dropped silently; the bounds cover stored cells
// only.
void SheetRange::set(std::uint32_t row, std::uint32_t column, SheetCell cell) {
  if (cell.empty() || row >= kMaxRows || column >= kMaxColumns) return;
  if (rows_.empty()) {
    first_row_ = row;
    first_col_ = last_col_ = column;
  } else {
    first_row_ = std::min(first_row_, row);
    first_col_ = std::min(first_col_, column);
    last_col_ = std::max(last_col_, column);
  }
  SheetCell& slot = rows_[row][column];
  // Overwriting swaps the old text size for the new one. This must precede the move, which may
  // empty cell.text.
  text_bytes_ += cell.text.size();
  text_bytes_ -= slot.text.size();
  slot = std::move(cell);
}

namespace {

// Strings go out without JSON quotes; null becomes empty text, so join_row still keeps its column.
std::string cell_text(const util::Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return util::dump_json(value);
}

std::string join_row(const std::vector<util::Json>& row) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) line += " | ";
    line += cell_text(row[i]);
  }
  return line;
}

std::string join_headers(const std::vector<std::string>& headers) {
  std::string line;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) line += " | ";
    line += headers[i];
  }
  return line;
}

}  // namespace

std::optional<SheetTable> build_sheet_table(const std::string& sheet_name, const SheetRange& range) {
  if (range.empty()) return std::nullopt;
  const std::uint32_t width = range.width();
  const auto& rows = range.rows();
  const std::uint32_t first_used = rows.begin()->first;

  std::uint32_t header_row = first_used;
  // Takes the first of five row positions with more than one cell and at least 60% of the width
  // filled. With width 5, a title row of one cell is passed over for a next row of four (0.8).
  // Rows above the header are left out; if none fits, the first used row serves.
  for (std::uint32_t r = first_used; r < first_used + 5; ++r) {
    auto it = rows.find(r);
    if (it == rows.end()) continue;
    const std::size_t filled = it->second.size();
    if (filled > 1 && static_cast<double>(filled) / width >= 0.6) {
      header_row = r;
      break;
    }
  }

  SheetTable table;
  table.sheet_name = sheet_name;
  const auto& header_cells = rows.at(header_row);
  std::unordered_map<std::string, int> seen;
  for (std::uint32_t j = 0; j < width; ++j) {
    auto it = header_cells.find(range.first_column() + j);
    std::string name = it == header_cells.end() ? std::string() : it->second.display();
    if (!has_visible_char(name)) name = fmt::format("Column_{}", j + 1);
    // Repeated names get a counter: "Price", "Price" become "Price", "Price_2".
    const int count = ++seen[name];
    table.headers.push_back(count == 1 ? name : fmt::format("{}_{}", name, count));
  }

  // Only stored rows are visited, so blank rows vanish; gaps within a row become null to match the
  // headers.
  for (auto it = rows.upper_bound(header_row); it != rows.end(); ++it) {
    std::vector<util::Json> row;
    row.reserve(width);
    for (std::uint32_t j = 0; j < width; ++j) {
      auto cell = it->second.find(range.first_column() + j);
      row.push_back(cell == it->second.end() ? util::Json(nullptr) : sheet_cell_value(cell->second));
    }
    table.rows.push_back(std::move(row));
  }
  if (table.rows.empty()) return std::nullopt;
  return table;
}

std::string format_sheet_text(const std::vector<SheetTable>& tables) {
  std::string text;
  for (const auto& table : tables) {
    text += fmt::format("\nSheet: {}\n", table.sheet_name);
    text += join_headers(table.headers);
    text += '\n';
    for (const auto& row : table.rows) {
      text += join_row(row);
      text += '\n';
    }
  }
  return text;
}

std::string spreadsheet_text(const std::vector<SheetTable>& tables) {
  return "Spreadsheet content: " + format_sheet_text(tables);
}

// Every chunk repeats the sheet name and headers so it can be read alone: 25 rows give chunks of
// 10, 10 and 5.
std::vector<std::string> sheet_table_chunks(const std::vector<SheetTable>& tables) {
  constexpr std::size_t kRowsPerChunk = 10;
  std::vector<std::string> chunks;
  for (const auto& table : tables) {
    const std::string head = fmt::format("Sheet: {}\n{}\n", table.sheet_name, join_headers(table.headers));
    for (std::size_t start = 0; start < table.rows.size(); start += kRowsPerChunk) {
      std::string chunk = head;
      const std::size_t end = std::min(table.rows.size(), start + kRowsPerChunk);
      for (std::size_t i = start; i < end; ++i) {
        chunk += join_row(table.rows[i]);
        chunk += '\n';
      }
      chunks.push_back(std::move(chunk));
    }
  }
  return chunks;
}

}  // namespace ingestion
