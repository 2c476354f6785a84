/*
 * Reads CSV, XLSX, ODS and XLS files into tables of headers and JSON cell values, and renders such
 * tables as one text or as chunks. The workbook readers place cells in a SheetRange per sheet, and
 * build_sheet_table turns each range into a SheetTable by choosing a header row and dropping what
 * lies above it. CSV skips that step and takes its first record as the headers. Errors carry the
 * file's path, while a readable file without data rows gives an empty list. XLSX and ODS files
 * must pass zip_bomb_preflight before their archive is opened.
 */
#include "ingestion/spreadsheet_extract.hpp"

#include <freexl.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "ingestion/zip_container.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

// ---------------------------------------------------------------------------
// Ranges, header detection and text.

void SheetRange::set(std::uint32_t row, std::uint32_t column, SheetCell cell) {
  // Empty cells and cells beyond the limits are dropped before the bounds are touched, so
  // first_row_, first_col_ and last_col_ span stored cells only. Readers rely on this and pass
  // empty cells without checking.
  if (cell.empty() || row >= kMaxRows || column >= kMaxColumns) return;
  if (rows_.empty()) {
    first_row_ = row;
    first_col_ = last_col_ = column;
  } else {
    first_row_ = std::min(first_row_, row);
    first_col_ = std::min(first_col_, column);
    last_col_ = std::max(last_col_, column);
  }
  // A second cell at the same position replaces the first.
  rows_[row][column] = std::move(cell);
}

namespace {

bool has_visible_char(std::string_view text) { return !util::trim(text).empty(); }

// Strings are written bare, without JSON quotes, and null becomes nothing; other values use their
// JSON form.
std::string cell_text(const util::Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return util::dump_json(value);
}

// Null cells keep their separators so that columns stay aligned: "a", null, "b" gives "a |  | b".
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

// Gives nothing for an empty range or for a sheet with a header row but no data below it. The
// headers and each row of a returned table have the same length, the width of the range.
std::optional<SheetTable> build_sheet_table(const std::string& sheet_name, const SheetRange& range) {
  if (range.empty()) return std::nullopt;
  const std::uint32_t width = range.width();
  const auto& rows = range.rows();
  const std::uint32_t first_used = rows.begin()->first;

  // The first used row is the fallback, which a one-column sheet always gets because a header must
  // otherwise hold more than one cell.
  std::uint32_t header_row = first_used;
  // Counts sheet rows, not stored ones, so blank rows use up part of the five: with the first used
  // row at index 2, indexes 2 to 6 are tried.
  for (std::uint32_t r = first_used; r < first_used + 5; ++r) {
    auto it = rows.find(r);
    if (it == rows.end()) continue;
    const std::size_t filled = it->second.size();
    // A header must fill at least 60 percent of the width. In a range five columns wide, a title
    // in one cell or a row with two cells (0.4) is passed over, and a row with three (0.6) is
    // taken.
    if (filled > 1 && static_cast<double>(filled) / width >= 0.6) {
      header_row = r;
      break;
    }
  }

  SheetTable table;
  table.sheet_name = sheet_name;
  // at cannot throw here, because header_row is either the first stored row or one that find has
  // just returned.
  const auto& header_cells = rows.at(header_row);
  std::unordered_map<std::string, int> seen;
  for (std::uint32_t j = 0; j < width; ++j) {
    auto it = header_cells.find(range.first_column() + j);
    std::string name = it == header_cells.end() ? std::string() : it->second.display();
    // Numbered from the left edge of the range, not of the sheet: when the data starts in column
    // C, a blank header there becomes Column_1.
    if (!has_visible_char(name)) name = fmt::format("Column_{}", j + 1);
    // A repeated name gets its count as a suffix, so "Total", "Total" becomes "Total", "Total_2".
    const int count = ++seen[name];
    table.headers.push_back(count == 1 ? name : fmt::format("{}_{}", name, count));
  }

  // Starts strictly after the header. Rows without stored cells are not in the map, so blank lines
  // in the sheet produce no table rows.
  for (auto it = rows.upper_bound(header_row); it != rows.end(); ++it) {
    std::vector<util::Json> row;
    row.reserve(width);
    for (std::uint32_t j = 0; j < width; ++j) {
      auto cell = it->second.find(range.first_column() + j);
      // A gap becomes an explicit null, which keeps later values under their own header.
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

// With no tables the result is just the prefix, so it is never an empty string.
std::string spreadsheet_text(const std::vector<SheetTable>& tables) {
  return "Spreadsheet content: " + format_sheet_text(tables);
}

// Repeats the sheet name and headers in each chunk so that it can be understood alone. A table of
// 25 rows gives three chunks of 10, 10 and 5 rows, and chunks never mix sheets.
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

// ---------------------------------------------------------------------------
// CSV.

namespace {

// Comma-separated records read through an 8 KiB buffer: quoted fields may hold
// commas, line breaks and doubled quotes; records end at LF, CR LF or CR;
// lines without any character are no records; fields are not trimmed.
class CsvReader {
 public:
  // Borrows the stream; the caller keeps it open while the reader is in use and closes it
  // afterwards.
  explicit CsvReader(std::FILE* f) : file_(f) {}

  enum class Status { Record, End, Error };

  // Reads one record into fields, which is cleared first. On Record it holds at least one field;
  // on Error the text is in error and the fields are not meant for use.
  Status next(std::vector<std::string>& fields, std::string& error) {
    fields.clear();
    if (record_ == 0 && line_ == 0 && !bom_checked_) {
      // Spreadsheet programs start their CSV files with a byte-order mark;
      // it is no part of the first column's name.
      bom_checked_ = true;
      // The mark can be compared in place because the first fread fills the buffer with at least
      // three bytes if the file has them.
      if (fill() != EOF && len_ - pos_ >= 3 && std::memcmp(buf_ + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
    }
    for (;;) {
      int c = peek();
      if (c == EOF) return Status::End;
      // Only lines with no characters are skipped here. A line of spaces or commas is still a
      // record, and extract_csv filters it with is_blank_record.
      if (c == '\n' || c == '\r') {  // an empty line is no record
        take();
        if (c == '\r' && peek() == '\n') take();
        ++line_;
        continue;
      }
      break;
    }
    // Kept from before the record is read, since line breaks inside quotes move line_ on; error
    // messages then point to the line where the record starts.
    const std::uint64_t record_line = line_;
    std::string field;
    bool quoted = false, after_quote = false;
    for (;;) {
      int c = take();
      if (quoted) {
        if (c == EOF) break;  // an unterminated quote runs to the end of the file
        if (c == '"') {
          // Looks one byte ahead to tell a doubled quote from a closing one: "a ""b""" in the file
          // is read as a "b".
          if (peek() == '"') {
            take();
            field.push_back('"');
          } else {
            quoted = false;
            after_quote = true;
          }
        } else {
          if (c == '\n') ++line_;
          field.push_back(static_cast<char>(c));
        }
        continue;
      }
      if (c == EOF || c == '\n' || c == '\r') {
        // CR LF counts as one line end. peek refills the buffer when needed, so a pair split
        // between two buffers is still recognised.
        if (c == '\r' && peek() == '\n') take();
        if (c != EOF) ++line_;
        break;
      }
      if (c == ',') {
        fields.push_back(std::move(field));
        field.clear();
        after_quote = false;
        continue;
      }
      // A quote opens a quoted field only as its first character; in 5" pipe it is kept as
      // ordinary text.
      if (c == '"' && field.empty() && !after_quote) {
        quoted = true;
        continue;
      }
      field.push_back(static_cast<char>(c));
    }
    // The last field has no comma after it, so it is added here; "a,b," therefore gives three
    // fields, the last one empty.
    fields.push_back(std::move(field));
    ++record_;
    // fill reports a failed read as EOF as well, so a record cut short by one has to be told from
    // a complete last record.
    if (std::ferror(file_)) {
      error = "I/O error while reading the file";
      return Status::Error;
    }
    // Unlike plain text files, CSV is not repaired: one invalid field ends the read. Field, record
    // and line are numbered from one in the message, and the header counts as record 1.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!util::is_valid_utf8(fields[i])) {
        error = fmt::format("invalid UTF-8 in field {} of record {} (line {})", i + 1, record_, record_line + 1);
        return Status::Error;
      }
    }
    return Status::Record;
  }

 private:
  // Refills only when every buffered byte has been consumed, so a byte seen by peek is still there
  // for take.
  int fill() {
    if (pos_ < len_) return 0;
    len_ = std::fread(buf_, 1, sizeof buf_, file_);
    pos_ = 0;
    return len_ == 0 ? EOF : 0;
  }
  // Without the cast to unsigned char, bytes from 0x80 up could turn negative and be mistaken for
  // EOF.
  int peek() { return fill() == EOF ? EOF : static_cast<unsigned char>(buf_[pos_]); }
  int take() { return fill() == EOF ? EOF : static_cast<unsigned char>(buf_[pos_++]); }

  std::FILE* file_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t line_ = 0, record_ = 0;
  bool bom_checked_ = false;
};

bool is_blank_record(const std::vector<std::string>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return !has_visible_char(f); });
}

}  // namespace

IngestionResult<std::vector<SheetTable>> extract_csv(const std::filesystem::path& path) {
  return extract_csv(path, 100'000);
}

// The first record fixes the headers and the width. Data rows are fitted to it, and reading stops
// with a warning once a row beyond max_rows turns up.
IngestionResult<std::vector<SheetTable>> extract_csv(const std::filesystem::path& path, std::size_t max_rows) {
  const std::string path_text = path.string();
  auto file = open_file_with_retry(path);
  if (!file) return std::unexpected(IngestionError::extraction(path_text, "Failed to open CSV: " + file.error().message()));
  CsvReader reader(file->get());
  std::vector<std::string> fields;
  std::string error;
  SheetTable table;
  table.sheet_name = "Sheet1";

  switch (reader.next(fields, error)) {
    case CsvReader::Status::Error:
      return std::unexpected(IngestionError::extraction(path_text, "Failed to read CSV headers: " + error));
    case CsvReader::Status::End:
      // A file without a single record is a success with no tables.
      return std::vector<SheetTable>{};
    case CsvReader::Status::Record:
      break;
  }
  // Only blank names are replaced; repeated names stay as they are, unlike in build_sheet_table.
  for (std::size_t i = 0; i < fields.size(); ++i)
    table.headers.push_back(has_visible_char(fields[i]) ? fields[i] : fmt::format("Column_{}", i + 1));

  for (;;) {
    const auto status = reader.next(fields, error);
    if (status == CsvReader::Status::End) break;
    if (status == CsvReader::Status::Error)
      return std::unexpected(IngestionError::extraction(path_text, "Failed to parse CSV row: " + error));
    // Skipped before the limit is checked, so blank records neither count as rows nor trigger the
    // warning.
    if (is_blank_record(fields)) continue;
    // Checked with a further record in hand, so a file with exactly max_rows rows is accepted
    // without a warning.
    if (table.rows.size() >= max_rows) {
      util::console::err(fmt::format("Warning: CSV {} has more than {} data rows — indexing only the first {} rows",
                                     path_text, max_rows, max_rows));
      break;
    }
    std::vector<util::Json> row;
    row.reserve(table.headers.size());
    // With three headers, a record of five fields loses its last two and a record of two gets a
    // null as its third value.
    for (std::size_t i = 0; i < table.headers.size(); ++i)
      row.push_back(i < fields.size() ? csv_cell_value(fields[i]) : util::Json(nullptr));
    table.rows.push_back(std::move(row));
  }
  if (table.rows.empty()) return std::vector<SheetTable>{};
  return std::vector<SheetTable>{std::move(table)};
}

// ---------------------------------------------------------------------------
// XML helpers for the workbook readers.

namespace {

struct ReaderFree {
  void operator()(xmlTextReader* r) const {
    if (r) xmlFreeTextReader(r);
  }
};
using XmlReader = std::unique_ptr<xmlTextReader, ReaderFree>;

std::string_view xs(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

// libxml2 returns an allocated copy that must be released with xmlFree. The name includes its
// prefix as written in the file, and a missing attribute is indistinguishable from an empty one.
std::string attr(xmlTextReader* r, const char* qualified_name) {
  xmlChar* v = xmlTextReaderGetAttribute(r, BAD_CAST qualified_name);
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

XmlReader xml_reader(const std::string& xml) {
  // No XML_PARSE_HUGE: its lifted limits would also let entity expansion run away.
  return XmlReader(xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET));
}

std::string last_xml_error() {
  const xmlError* e = xmlGetLastError();
  // libxml2 may have recorded no error or no message, hence the fallback; its messages usually end
  // in a line break, which is trimmed below.
  std::string message = e && e->message ? e->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// A number as stored in the file: integral text stays an integer.
SheetCell number_cell(std::string_view text) {
  // Tries an integer, then a floating-point number, each of which must use up the whole trimmed
  // text: "42" is an integer, "42.0" and "1e3" are floats. Anything else stays text with its
  // original spacing, and blank input gives an empty cell.
  const std::string_view t = util::trim(text);
  std::int64_t i = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
  if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return SheetCell::of_int(i);
  double d = 0;
  // Integers too large for 64 bits also end up here and become floats.
  auto [q, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec2 == std::errc() && q == t.data() + t.size() && !t.empty()) return SheetCell::of_float(d);
  return t.empty() ? SheetCell{} : SheetCell::of_text(std::string(text));
}

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // Moves day zero to 1 March of year 0, so each counted year ends with February and a leap day
  // comes last. For z = 0 the steps below give era 4, year of era 369, day of year 306 and mp 10,
  // which is 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down; an era is
  // 400 years, or 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so they need one
  // more: 1969 becomes 1970 in the example above.
  y = static_cast<int>(yy + (m <= 2));
}

// An Excel serial date (1900 system) as ISO text: date, time or both.
std::string excel_serial_text(double serial) {
  // Values that are no date in the years up to 9999 are written as plain numbers; 2958465 is 31
  // December 9999.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958465) return util::format_double(serial);
  std::int64_t days = static_cast<std::int64_t>(std::floor(serial));
  std::int64_t seconds = std::llround((serial - static_cast<double>(days)) * 86400.0);
  // Rounding to whole seconds can reach a full day: 1.999999 has 86399.9 seconds, rounds to 86400
  // and becomes serial 2 at midnight.
  if (seconds >= 86400) ++days, seconds -= 86400;
  // Serial 60 is the 29 February 1900 that never was; earlier serials count
  // from 31 December 1899.
  const std::int64_t unix_days = days < 60 ? days - 25568 : days - 25569;
  int y;
  unsigned m, d;
  // Serials 59 and 60 both come out as 1900-02-28, and 61 as 1900-03-01.
  civil_from_days(unix_days, y, m, d);
  const std::string date = fmt::format("{:04}-{:02}-{:02}", y, m, d);
  const std::string time = fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  // A serial below one is a time without a date, so 0.5 gives "12:00:00", while 45292.5 gives
  // "2024-01-01T12:00:00".
  if (days == 0 && seconds > 0) return time;
  return seconds == 0 ? date : date + "T" + time;
}

// True for a number format that shows a date or a time.
bool is_date_format(int id, const std::string& code) {
  // These ids are built-in date and time formats, which a workbook uses without spelling out a
  // format code.
  if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return true;
  if (code.empty()) return false;
  bool in_quote = false, in_bracket = false;
  // Looks for a date or time letter outside quotes and brackets; otherwise the d in [Red]0.00 or
  // in 0 "days" would count. [h]:mm still matches through its m.
  for (char c : code) {
    if (c == '"') in_quote = !in_quote;
    else if (!in_quote && c == '[') in_bracket = true;
    else if (!in_quote && c == ']') in_bracket = false;
    else if (!in_quote && !in_bracket) {
      const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
    }
  }
  return false;
}

// "B12" → (11, 1); nothing when the reference is malformed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view ref) {
  // Letters are base-26 digits from A = 1, so "AB7" gives column 1 * 26 + 2 = 28 and row 7,
  // returned as the zero-based pair (6, 27).
  std::uint64_t col = 0, row = 0;
  std::size_t i = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    col = col * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // Checked after each letter, as for each digit below, so a long reference is rejected before
    // the number can overflow.
    if (col > SheetRange::kMaxColumns) return std::nullopt;
    ++i;
  }
  const std::size_t digits = i;
  while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
    row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (row > SheetRange::kMaxRows) return std::nullopt;
    ++i;
  }
  if (col == 0 || row == 0 || i != ref.size() || digits == i) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

// ---------------------------------------------------------------------------
// XLSX.

struct XlsxStyles {
  std::vector<bool> date_style;  // by cell style index
};

// Cells refer to these strings by position, so each si element adds an entry even when it has no
// text. Several t runs in one si are joined, and phonetic hints are left out. Malformed XML ends
// the loop and keeps what was read so far.
std::vector<std::string> read_shared_strings(const std::string& xml) {
  std::vector<std::string> strings;
  auto r = xml_reader(xml);
  if (!r) return strings;
  int phonetic_depth = 0;
  bool in_t = false;
  while (xmlTextReaderRead(r.get()) == 1) {
    const int type = xmlTextReaderNodeType(r.get());
    const std::string_view local = xs(xmlTextReaderConstLocalName(r.get()));
    if (type == XML_READER_TYPE_ELEMENT) {
      // The reader sends no end event for a self-closing element, so only non-empty ones may raise
      // the depth or set the flag.
      const bool empty = xmlTextReaderIsEmptyElement(r.get());
      if (local == "si") strings.emplace_back();
      else if ((local == "rPh" || local == "phoneticPr") && !empty) ++phonetic_depth;
      else if (local == "t" && !empty) in_t = true;
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (local == "rPh" || local == "phoneticPr") --phonetic_depth;
      else if (local == "t") in_t = false;
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                type == XML_READER_TYPE_WHITESPACE) &&
               in_t && phonetic_depth == 0 && !strings.empty()) {
      strings.back() += xs(xmlTextReaderConstValue(r.get()));
    }
  }
  return strings;
}

// Builds the list that a cell's s attribute indexes. Custom formats are looked up as each xf is
// met, which works because numFmts precedes cellXfs in a styles part.
XlsxStyles read_styles(const std::string& xml) {
  XlsxStyles styles;
  auto r = xml_reader(xml);
  if (!r) return styles;
  std::unordered_map<int, std::string> custom;
  bool in_cell_xfs = false;
  while (xmlTextReaderRead(r.get()) == 1) {
    const int type = xmlTextReaderNodeType(r.get());
    const std::string_view local = xs(xmlTextReaderConstLocalName(r.get()));
    if (type == XML_READER_TYPE_ELEMENT) {
      if (local == "numFmt") {
        custom[std::atoi(attr(r.get(), "numFmtId").c_str())] = attr(r.get(), "formatCode");
      } else if (local == "cellXfs" && !xmlTextReaderIsEmptyElement(r.get())) {
        in_cell_xfs = true;
      } else if (local == "xf" && in_cell_xfs) {
        const int id = std::atoi(attr(r.get(), "numFmtId").c_str());
        auto it = custom.find(id);
        styles.date_style.push_back(is_date_format(id, it == custom.end() ? std::string() : it->second));
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT && local == "cellXfs") {
      in_cell_xfs = false;
    }
  }
  return styles;
}

// Gathers the text of a cell between its start and end events and decides its type at the end,
// when the value is complete. References are optional: missing ones continue from the previous row
// or cell.
std::expected<SheetRange, std::string> read_xlsx_sheet(const std::string& xml, const std::vector<std::string>& shared,
                                                       const XlsxStyles& styles) {
  SheetRange range;
  auto r = xml_reader(xml);
  if (!r) return std::unexpected(std::string("cannot create XML reader"));
  // Starting at -1 makes the first row or cell without a reference land on index 0.
  std::int64_t row = -1, col = -1;
  std::string type, value, inline_text;
  int style = -1;
  bool in_cell = false, in_v = false, in_is_t = false;
  int rc;
  while ((rc = xmlTextReaderRead(r.get())) == 1) {
    const int node = xmlTextReaderNodeType(r.get());
    const std::string_view local = xs(xmlTextReaderConstLocalName(r.get()));
    if (node == XML_READER_TYPE_ELEMENT) {
      const bool empty = xmlTextReaderIsEmptyElement(r.get());
      if (local == "row") {
        const std::string ref = attr(r.get(), "r");
        row = ref.empty() ? row + 1 : std::atoll(ref.c_str()) - 1;
        col = -1;
      } else if (local == "c") {
        const std::string ref = attr(r.get(), "r");
        // The cell's own reference wins over the running position, for the row as well. After
        // "C4", a cell without a reference goes to column index 3, which is D.
        if (auto pos = parse_cell_ref(ref)) {
          row = pos->first;
          col = pos->second;
        } else {
          ++col;
        }
        type = attr(r.get(), "t");
        const std::string s = attr(r.get(), "s");
        style = s.empty() ? -1 : std::atoi(s.c_str());
        value.clear();
        inline_text.clear();
        // A self-closing cell has no value and no end event, so it only moves the position.
        in_cell = !empty;
      } else if (in_cell && local == "v" && !empty) {
        in_v = true;
      } else if (in_cell && local == "t" && !empty) {
        in_is_t = true;
      }
    } else if (node == XML_READER_TYPE_TEXT || node == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
               node == XML_READER_TYPE_WHITESPACE) {
      if (in_v) value += xs(xmlTextReaderConstValue(r.get()));
      if (in_is_t) inline_text += xs(xmlTextReaderConstValue(r.get()));
    } else if (node == XML_READER_TYPE_END_ELEMENT) {
      if (local == "v") in_v = false;
      else if (local == "t") in_is_t = false;
      else if (local == "c" && in_cell) {
        in_cell = false;
        // A row numbered 0, or a cell without a reference outside any row, has no valid position
        // and is skipped before the casts to unsigned.
        if (row < 0 || col < 0) continue;
        SheetCell cell;
        if (type == "s") {
          std::size_t index = 0;
          // A bad or out-of-range index leaves the cell empty, and set then drops it.
          auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
          if (ec == std::errc() && index < shared.size() && !shared[index].empty())
            cell = SheetCell::of_text(shared[index]);
        } else if (type == "inlineStr") {
          if (!inline_text.empty()) cell = SheetCell::of_text(inline_text);
        } else if (type == "str" || type == "e" || type == "d") {
          // Formula strings, error codes such as #DIV/0! and ISO dates are kept as written.
          if (!value.empty()) cell = SheetCell::of_text(value);
        } else if (type == "b") {
          if (!value.empty()) cell = SheetCell::of_bool(util::trim(value) == "1");
        } else {
          cell = number_cell(value);
          // Dates are stored as plain numbers, and only the cell's style marks them. A missing or
          // out-of-range style index leaves the number as it is.
          const bool dated = style >= 0 && static_cast<std::size_t>(style) < styles.date_style.size() &&
                             styles.date_style[static_cast<std::size_t>(style)];
          if (dated && (cell.kind == SheetCell::Kind::Int || cell.kind == SheetCell::Kind::Float))
            cell = SheetCell::of_text(excel_serial_text(cell.kind == SheetCell::Kind::Int
                                                            ? static_cast<double>(cell.int_value)
                                                            : cell.float_value));
        }
        // Clamping to the limit keeps large 64-bit positions from wrapping to small ones in the
        // cast; set then rejects the clamped value.
        range.set(static_cast<std::uint32_t>(std::min<std::int64_t>(row, SheetRange::kMaxRows)),
                  static_cast<std::uint32_t>(std::min<std::int64_t>(col, SheetRange::kMaxColumns)), std::move(cell));
      }
    }
  }
  if (rc < 0) return std::unexpected(last_xml_error());
  return range;
}

// Gives the archive entry name for a relationship target, relative to xl/ unless it starts with a
// slash: "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml" and "../data/a.xml" becomes
// "data/a.xml".
std::string resolve_target(std::string_view target) {
  if (target.starts_with("/")) return std::string(target.substr(1));
  std::string path = "xl/" + std::string(target);
  // "../" parts are rare but legal; fold them.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") {
      // A ".." above the archive root is ignored.
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::optional<std::string> read_entry(const ZipArchive& archive, std::string_view name) {
  const auto index = archive.find(name);
  if (!index) return std::nullopt;
  return read_zip_entry_capped(archive, *index, name);
}

}  // namespace

IngestionResult<std::vector<SheetTable>> extract_xlsx(const std::filesystem::path& path) {
  const std::string path_text = path.string();
  util::console::out("Extracting XLSX workbook with the libarchive + libxml2 sheet reader: " + path_text);
  // Must come before entries are read, as those are unpacked into memory.
  if (auto preflight = zip_bomb_preflight(path); !preflight) return std::unexpected(preflight.error());
  auto fail = [&](const std::string& why) {
    return std::unexpected(IngestionError::extraction(path_text, "XLSX sheet reader failed to parse workbook: " + why));
  };
  auto archive = ZipArchive::open(path);
  if (!archive) return fail(archive.error());
  // The only part that has to exist. Without shared strings the cells that refer to them are
  // empty, and without styles the dates stay numbers.
  auto workbook = read_entry(*archive, "xl/workbook.xml");
  if (!workbook) return fail("xl/workbook.xml is missing or unreadable");

  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  {
    auto r = xml_reader(*workbook);
    int rc;
    while (r && (rc = xmlTextReaderRead(r.get())) == 1)
      if (xmlTextReaderNodeType(r.get()) == XML_READER_TYPE_ELEMENT && xs(xmlTextReaderConstLocalName(r.get())) == "sheet")
        sheets.emplace_back(attr(r.get(), "name"), attr(r.get(), "r:id"));
    // rc is set whenever r exists, because the loop condition then runs at least once; the null
    // check must therefore come first.
    if (!r || rc < 0) return fail("xl/workbook.xml: " + last_xml_error());
  }
  std::unordered_map<std::string, std::string> targets;
  if (auto rels = read_entry(*archive, "xl/_rels/workbook.xml.rels")) {
    auto r = xml_reader(*rels);
    while (r && xmlTextReaderRead(r.get()) == 1)
      if (xmlTextReaderNodeType(r.get()) == XML_READER_TYPE_ELEMENT &&
          xs(xmlTextReaderConstLocalName(r.get())) == "Relationship")
        targets[attr(r.get(), "Id")] = resolve_target(attr(r.get(), "Target"));
  }
  std::vector<std::string> shared;
  if (auto xml = read_entry(*archive, "xl/sharedStrings.xml")) shared = read_shared_strings(*xml);
  XlsxStyles styles;
  if (auto xml = read_entry(*archive, "xl/styles.xml")) styles = read_styles(*xml);

  std::vector<SheetTable> tables;
  // Follows the order of the workbook, not that of the archive. Sheets without a known target or a
  // readable entry are left out without an error.
  for (const auto& [name, rel] : sheets) {
    auto target = targets.find(rel);
    if (target == targets.end()) continue;
    auto xml = read_entry(*archive, target->second);
    if (!xml) continue;
    auto range = read_xlsx_sheet(*xml, shared, styles);
    if (!range) continue;  // one unreadable sheet does not spoil the others
    if (auto table = build_sheet_table(name, *range)) tables.push_back(std::move(*table));
  }
  return tables;
}

// ---------------------------------------------------------------------------
// ODS.

namespace {

// Elements and attributes are matched by namespace URI, since the prefix is each file's own
// choice.
constexpr std::string_view kTableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

std::string attr_ns(xmlTextReader* r, const char* local, std::string_view ns) {
  xmlChar* v = xmlTextReaderGetAttributeNs(r, BAD_CAST local, BAD_CAST ns.data());
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Missing, zero, negative and non-numeric counts all mean one. The row limit caps column counts as
// well, and finish_cell narrows those further.
std::uint32_t repeat_count(const std::string& text) {
  if (text.empty()) return 1;
  const long long n = std::atoll(text.c_str());
  return n < 1 ? 1 : static_cast<std::uint32_t>(std::min<long long>(n, SheetRange::kMaxRows));
}

// Cells of one sheet row before repetition: (column, cell).
using OdsRow = std::vector<std::pair<std::uint32_t, SheetCell>>;

}  // namespace

// Walks content.xml once, with the state below shared by all sheets. Cells are gathered per row in
// cells and written to the last sheet's range at the row's end, when the row can be repeated as a
// whole.
IngestionResult<std::vector<SheetTable>> extract_ods(const std::filesystem::path& path) {
  const std::string path_text = path.string();
  util::console::out("Extracting ODS spreadsheet with the libarchive + libxml2 sheet reader: " + path_text);
  if (auto preflight = zip_bomb_preflight(path); !preflight) return std::unexpected(preflight.error());
  auto fail = [&](const std::string& why) {
    return std::unexpected(IngestionError::extraction(path_text, "ODS sheet reader failed to parse ODS: " + why));
  };
  if (auto file = open_file_with_retry(path); !file) return fail(file.error().message());
  auto archive = ZipArchive::open(path);
  if (!archive) return fail(archive.error());
  auto content = read_entry(*archive, "content.xml");
  if (!content) return fail("content.xml is missing or unreadable");

  std::vector<std::pair<std::string, SheetRange>> sheets;
  auto r = xml_reader(*content);
  if (!r) return fail("cannot create XML reader");
  std::uint32_t row = 0, col = 0, row_repeat = 1, col_repeat = 1;
  OdsRow cells;
  SheetCell cell;
  std::string cell_text_acc;
  bool in_cell = false, cell_has_value_attr = false;
  int paragraphs = 0, para_depth = 0;
  // Closes the current cell: settles its value, stores one copy per repeated column and moves col
  // on. It runs from the end event or, for a self-closing cell, right at the start.
  auto finish_cell = [&] {
    // Paragraph text counts only when no typed value was given, so a percentage shown as 50% keeps
    // its stored 0.5.
    if (!cell_has_value_attr && !cell_text_acc.empty()) cell = SheetCell::of_text(cell_text_acc);
    if (cell.kind == SheetCell::Kind::Text && cell.text.empty()) cell = SheetCell{};
    if (!cell.empty()) {
      const std::uint32_t n = std::min(col_repeat, SheetRange::kMaxColumns - std::min(col, SheetRange::kMaxColumns));
      for (std::uint32_t k = 0; k < n; ++k) cells.emplace_back(col + k, cell);
    }
    // Moves past empty cells too, which preserves gaps: a repeat of 3 at column 2 ends at column 5
    // whether or not there was a value. The 64-bit sum cannot wrap before it is capped.
    col = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{col} + col_repeat, SheetRange::kMaxColumns));
    in_cell = false;
  };
  int rc;
  while ((rc = xmlTextReaderRead(r.get())) == 1) {
    const int node = xmlTextReaderNodeType(r.get());
    const std::string_view ns = xs(xmlTextReaderConstNamespaceUri(r.get()));
    const std::string_view local = xs(xmlTextReaderConstLocalName(r.get()));
    const bool empty = node == XML_READER_TYPE_ELEMENT && xmlTextReaderIsEmptyElement(r.get());
    if (node == XML_READER_TYPE_ELEMENT && ns == kTableNs) {
      if (local == "table") {
        sheets.emplace_back(attr_ns(r.get(), "name", kTableNs), SheetRange{});
        row = 0;
      } else if (local == "table-row") {
        row_repeat = repeat_count(attr_ns(r.get(), "number-rows-repeated", kTableNs));
        col = 0;
        cells.clear();
        // A self-closing row gets no end event, so its position has to be advanced here.
        if (empty) row = std::min(row + row_repeat, SheetRange::kMaxRows);
      } else if (local == "table-cell" || local == "covered-table-cell") {
        col_repeat = repeat_count(attr_ns(r.get(), "number-columns-repeated", kTableNs));
        cell = SheetCell{};
        cell_text_acc.clear();
        paragraphs = 0;
        const std::string type = attr_ns(r.get(), "value-type", kOfficeNs);
        cell_has_value_attr = !type.empty() && type != "string";
        if (type == "float" || type == "percentage" || type == "currency") {
          cell = number_cell(attr_ns(r.get(), "value", kOfficeNs));
        } else if (type == "boolean") {
          cell = SheetCell::of_bool(attr_ns(r.get(), "boolean-value", kOfficeNs) == "true");
        } else if (type == "date") {
          cell = SheetCell::of_text(attr_ns(r.get(), "date-value", kOfficeNs));
        } else if (type == "time") {
          cell = SheetCell::of_text(attr_ns(r.get(), "time-value", kOfficeNs));
        } else if (type == "string") {
          const std::string sv = attr_ns(r.get(), "string-value", kOfficeNs);
          // An explicit string value overrides the paragraphs; setting the flag keeps finish_cell
          // from replacing it with their text.
          if (!sv.empty()) {
            cell = SheetCell::of_text(sv);
            cell_has_value_attr = true;
          }
        }
        in_cell = true;
        if (empty) finish_cell();
      }
    } else if (node == XML_READER_TYPE_ELEMENT && ns == kTextNs && in_cell) {
      // A self-closing paragraph has no end event, so raising para_depth for it would never be
      // undone.
      if (local == "p" && !empty) {
        // The line break goes between paragraphs: none before the first, one before each later
        // one.
        if (paragraphs++ > 0) cell_text_acc.push_back('\n');
        ++para_depth;
      } else if (local == "s" && para_depth > 0) {
        const std::string c = attr_ns(r.get(), "c", kTextNs);
        // Spaces beyond a single one are written as an element with a count. The clamp keeps a
        // huge count from growing the text without limit, and a count of 0 gives one space.
        cell_text_acc.append(std::clamp<std::size_t>(c.empty() ? 1 : std::strtoul(c.c_str(), nullptr, 10), 1, 1024), ' ');
      } else if (local == "tab" && para_depth > 0) {
        cell_text_acc.push_back('\t');
      } else if (local == "line-break" && para_depth > 0) {
        cell_text_acc.push_back('\n');
      }
    } else if ((node == XML_READER_TYPE_TEXT || node == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) && in_cell &&
               para_depth > 0) {
      // Text inside nested elements such as spans is included, because only the open paragraph
      // counts.
      cell_text_acc += xs(xmlTextReaderConstValue(r.get()));
    } else if (node == XML_READER_TYPE_END_ELEMENT) {
      if (ns == kTextNs && local == "p" && para_depth > 0) {
        --para_depth;
      } else if (ns == kTableNs && (local == "table-cell" || local == "covered-table-cell") && in_cell) {
        finish_cell();
      } else if (ns == kTableNs && local == "table-row") {
        // A repeated row with content is copied; repeated empty rows only
        // move the position, however many the file claims.
        if (!sheets.empty() && !cells.empty()) {
          // Limits the copies to the rows that are left. With row at 4 and a repeat of 3, the
          // cells go to rows 4, 5 and 6, and the next row starts at 7.
          const std::uint32_t n = std::min(row_repeat, SheetRange::kMaxRows - std::min(row, SheetRange::kMaxRows));
          for (std::uint32_t k = 0; k < n; ++k)
            for (const auto& [c, v] : cells) sheets.back().second.set(row + k, c, v);
        }
        row = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{row} + row_repeat, SheetRange::kMaxRows));
      }
    }
  }
  // All sheets share this one document, so malformed XML fails the whole file, whereas
  // extract_xlsx loses only the affected sheet.
  if (rc < 0) return fail("content.xml: " + last_xml_error());

  std::vector<SheetTable> tables;
  for (const auto& [name, range] : sheets)
    if (auto table = build_sheet_table(name, range)) tables.push_back(std::move(*table));
  return tables;
}

// ---------------------------------------------------------------------------
// XLS (BIFF) through FreeXL.

namespace {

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
    // Codes without a text of their own still show their number in the message.
    default: return fmt::format("error {}", code);
  }
}

struct FreeXlClose {
  void operator()(const void* h) const {
    if (h) freexl_close(h);
  }
};

}  // namespace

// Reads each sheet through FreeXL into a SheetRange. A sheet or cell that FreeXL refuses is
// skipped; only failing to open the file or to get the sheet count is an error.
IngestionResult<std::vector<SheetTable>> extract_xls(const std::filesystem::path& path) {
  const std::string path_text = path.string();
  util::console::out("Extracting XLS (BIFF) workbook with FreeXL: " + path_text);
  auto fail = [&](int code) {
    return std::unexpected(
        IngestionError::extraction(path_text, "FreeXL failed to parse XLS workbook: " + freexl_error_text(code)));
  };
  const void* raw = nullptr;
  if (int rc = freexl_open(path.c_str(), &raw); rc != FREEXL_OK) {
    // A failed open may still have set a handle, and the owning pointer does not exist yet, so it
    // is closed by hand.
    if (raw) freexl_close(raw);
    return fail(rc);
  }
  std::unique_ptr<const void, FreeXlClose> handle(raw);
  unsigned int sheet_count = 0;
  if (int rc = freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &sheet_count); rc != FREEXL_OK) return fail(rc);

  std::vector<SheetTable> tables;
  for (unsigned short index = 0; index < sheet_count; ++index) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle.get(), index, &name) != FREEXL_OK) continue;
    // The dimension and cell calls below work on the active sheet, so this selection has to come
    // first.
    if (freexl_select_active_worksheet(handle.get(), index) != FREEXL_OK) continue;
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_worksheet_dimensions(handle.get(), &rows, &columns) != FREEXL_OK) continue;
    SheetRange range;
    // Rows are cut at the limit here; columns beyond theirs are dropped by set.
    for (unsigned int r = 0; r < rows && r < SheetRange::kMaxRows; ++r) {
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue value;
        if (freexl_get_cell_value(handle.get(), r, c, &value) != FREEXL_OK) continue;
        // FreeXL delivers dates and times as text already, so they need no conversion from serial
        // numbers as in XLSX.
        switch (value.type) {
          case FREEXL_CELL_INT:
            range.set(r, c, SheetCell::of_int(value.value.int_value));
            break;
          case FREEXL_CELL_DOUBLE:
            range.set(r, c, SheetCell::of_float(value.value.double_value));
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (value.value.text_value && *value.value.text_value)
              range.set(r, c, SheetCell::of_text(util::lossy_utf8(value.value.text_value)));
            break;
          // Null cells are not stored and turn into nulls when the table is built.
          default:
            break;
        }
      }
    }
    if (auto table = build_sheet_table(name ? util::lossy_utf8(name) : std::string(), range))
      tables.push_back(std::move(*table));
  }
  return tables;
}

}  // namespace ingestion
