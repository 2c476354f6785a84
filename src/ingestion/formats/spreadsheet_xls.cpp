/*
 * Reads a BIFF workbook through FreeXL and yields one table per sheet that has data below its
 * header. The workbook is opened once, then each sheet is selected, measured and copied cell by
 * cell into a range, which build_sheet_table converts. A workbook that cannot be opened or counted
 * is an error, while a sheet or cell that cannot be read is skipped. Table bytes add up over the
 * sheets, and passing the cap ends the extraction with an error.
 */
#include "ingestion/formats/spreadsheet_extract.hpp"

#include <freexl.h>

#include <memory>

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

// Codes not listed here still reach the message as their number.
std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "file not found";
    case FREEXL_NULL_HANDLE: return "null handle";
    case FREEXL_INVALID_HANDLE: return "invalid handle";
    case FREEXL_INSUFFICIENT_MEMORY: return "insufficient memory";
    case FREEXL_NULL_ARGUMENT: return "null argument";
    case FREEXL_INVALID_INFO_ARG: return "invalid info argument";
    case FREEXL_INVALID_CFBF_HEADER: return "not a compound document (invalid CFBF header)";
    case FREEXL_CFBF_READ_ERROR: return "compound document read error";
    case FREEXL_CFBF_SEEK_ERROR: return "compound document seek error";
    case FREEXL_CFBF_INVALID_SIGNATURE: return "invalid compound document signature";
    case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "invalid compound document sector size";
    case FREEXL_CFBF_EMPTY_FAT_CHAIN: return "empty FAT chain";
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY: return "illegal FAT entry";
    case FREEXL_BIFF_INVALID_BOF: return "invalid BIFF BOF record";
    case FREEXL_BIFF_INVALID_SST: return "invalid shared string table";
    case FREEXL_BIFF_ILLEGAL_SST_INDEX: return "illegal shared string index";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "workbook stream not found";
    case FREEXL_BIFF_ILLEGAL_SHEET_INDEX: return "illegal sheet index";
    case FREEXL_BIFF_UNSELECTED_SHEET: return "no sheet selected";
    case FREEXL_ILLEGAL_CELL_ROW_COL: return "illegal cell position";
    case FREEXL_UNSUPPORTED_CHARSET: return "unsupported character set";
    default: return fmt::format("error {}", code);
  }
}

// Lets a unique_ptr own the handle, so that every return after a successful open closes the
// workbook.
struct FreeXlClose {
  void operator()(const void* h) const {
    if (h) freexl_close(h);
  }
};

}  // namespace

vault::IngestionResult<std::vector<SheetTable>> extract_xls(const std::filesystem::path& path) {
  const std::string path_text = path.string();
  util::console::out("Extracting XLS (BIFF) workbook with FreeXL: " + path_text);
  auto fail = [&](int code) {
    return std::unexpected(
        vault::IngestionError::refused(path_text, "FreeXL failed to parse XLS workbook: " + freexl_error_text(code)));
  };
  const void* raw = nullptr;
  if (int rc = freexl_open(path.c_str(), &raw); rc != FREEXL_OK) {
    // The unique_ptr does not own the handle yet, so one left behind by a failed open is closed by
    // hand.
    if (raw) freexl_close(raw);
    return fail(rc);
  }
  std::unique_ptr<const void, FreeXlClose> handle(raw);
  unsigned int sheet_count = 0;
  if (int rc = freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &sheet_count); rc != FREEXL_OK) return fail(rc);

  std::vector<SheetTable> tables;
  std::uint64_t spent = 0;  // table bytes of the sheets read so far
  for (unsigned short index = 0; index < sheet_count; ++index) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle.get(), index, &name) != FREEXL_OK) continue;
    // FreeXL takes dimensions and cell values from the active sheet, so selecting must come before
    // both calls below.
    if (freexl_select_active_worksheet(handle.get(), index) != FREEXL_OK) continue;
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_worksheet_dimensions(handle.get(), &rows, &columns) != FREEXL_OK) continue;
    SheetRange range;
    for (unsigned int r = 0; r < rows && r < SheetRange::kMaxRows; ++r) {
      // Checked once per row, before the row is read; a single row can therefore overshoot the
      // cap, and the check after the loop catches the last one.
      if (spent + range.table_bytes() > kExtractionCap) return std::unexpected(over_extraction_cap(path));
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue value;
        // A cell that cannot be read stays blank; its neighbours keep their positions because r
        // and c are passed explicitly.
        if (freexl_get_cell_value(handle.get(), r, c, &value) != FREEXL_OK) continue;
        switch (value.type) {
          case FREEXL_CELL_INT:
            range.set(r, c, SheetCell::of_int(value.value.int_value));
            break;
          case FREEXL_CELL_DOUBLE:
            range.set(r, c, SheetCell::of_float(value.value.double_value));
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          // FreeXL delivers dates and times as formatted text, so they share the path of strings.
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (value.value.text_value && *value.value.text_value)
              range.set(r, c, SheetCell::of_text(util::lossy_utf8(value.value.text_value)));
            break;
          // Other types, null cells among them, are not stored and later show up as null in the
          // table.
          default:
            break;
        }
      }
    }
    if (spent + range.table_bytes() > kExtractionCap) return std::unexpected(over_extraction_cap(path));
    // Added only once the sheet has passed the check, so `spent` never exceeds the cap.
    spent += range.table_bytes();
    if (auto table = build_sheet_table(name ? util::lossy_utf8(name) : std::string(), range))
      tables.push_back(std::move(*table));
  }
  return tables;
}

}  // namespace ingestion
