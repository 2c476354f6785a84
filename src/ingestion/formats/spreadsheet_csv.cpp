/*
 * Turns a CSV file into at most one table. CsvReader splits the bytes into records on demand;
 * extract_csv takes the first as column names and converts the later ones to cell values. Each
 * next() call refills the same vector of fields, which holds a usable record only when the status
 * is Record. Passing kExtractionCap, in bytes read or in table size, fails the file, whereas
 * passing the row limit keeps the rows so far and prints a warning.
 */
#include "ingestion/formats/spreadsheet_extract.hpp"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "ingestion/formats/spreadsheet_shared.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

using spreadsheet_shared::has_visible_char;

namespace {

// Comma-separated records read through an 8 KiB buffer: quoted fields may hold
// commas, line breaks and doubled quotes; records end at LF, CR LF or CR;
// lines without any character are no records; fields are not trimmed.
class CsvReader {
 public:
  // The file is borrowed: it is not closed here and must stay open as long as the reader is used.
  explicit CsvReader(std::FILE* f) : file_(f) {}

  enum class Status { Record, End, Error, OverCap };

  Status next(std::vector<std::string>& fields, std::string& error) {
    fields.clear();
    if (record_ == 0 && line_ == 0 && !bom_checked_) {
      // Spreadsheet programs start their CSV files with a byte-order mark;
      // it is no part of the first column's name.
      bom_checked_ = true;
      // The first fill reads up to a whole buffer, so the three bytes can be compared in place.
      if (fill() != EOF && len_ - pos_ >= 3 && std::memcmp(buf_ + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
    }
    for (;;) {
      int c = peek();
      if (c == EOF) return Status::End;
      if (c == '\n' || c == '\r') {  // an empty line is no record
        take();
        if (c == '\r' && peek() == '\n') take();
        ++line_;
        continue;
      }
      break;
    }
    const std::uint64_t record_line = line_;
    std::string field;
    bool quoted = false, after_quote = false;
    for (;;) {
      // One endless record (a sparse file reads as NUL bytes without a line
      // end) would otherwise be held whole.
      if (consumed_ > kExtractionCap) return Status::OverCap;
      int c = take();
      if (quoted) {
        if (c == EOF) break;  // an unterminated quote runs to the end of the file
        if (c == '"') {
          // A doubled quote stands for one: "a""b" in the file gives a"b. A single one closes the
          // quoted part.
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
      // A quote opens a quoted part only at the start of a field; in a"b it is kept as text.
      if (c == '"' && field.empty() && !after_quote) {
        quoted = true;
        continue;
      }
      field.push_back(static_cast<char>(c));
    }
    // The last field has no comma after it, so it is added here, even when empty: "a," gives two
    // fields.
    fields.push_back(std::move(field));
    ++record_;
    // fread returns nothing both at the end and on an error, and just ferror tells them apart.
    if (std::ferror(file_)) {
      error = "I/O error while reading the file";
      return Status::Error;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!util::is_valid_utf8(fields[i])) {
        error = fmt::format("invalid UTF-8 in field {} of record {} (line {})", i + 1, record_, record_line + 1);
        return Status::Error;
      }
    }
    return Status::Record;
  }

 private:
  int fill() {
    if (pos_ < len_) return 0;
    len_ = std::fread(buf_, 1, sizeof buf_, file_);
    pos_ = 0;
    return len_ == 0 ? EOF : 0;
  }
  // The cast keeps a byte 0xFF from turning into -1, the usual value of EOF, where char is signed.
  int peek() { return fill() == EOF ? EOF : static_cast<unsigned char>(buf_[pos_]); }
  int take() {
    if (fill() == EOF) return EOF;
    ++consumed_;
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  std::FILE* file_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t line_ = 0, record_ = 0;
  std::uint64_t consumed_ = 0;  // bytes taken from the file
  bool bom_checked_ = false;
};

bool is_blank_record(const std::vector<std::string>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return !has_visible_char(f); });
}

}  // namespace

vault::IngestionResult<std::vector<SheetTable>> extract_csv(const std::filesystem::path& path) {
  return extract_csv(path, 100'000);
}

vault::IngestionResult<std::vector<SheetTable>> extract_csv(const std::filesystem::path& path, std::size_t max_rows) {
  const std::string path_text = path.string();
  auto file = open_file_with_retry(path);
  if (!file) return std::unexpected(vault::IngestionError::extraction(path_text, "Failed to open CSV: " + file.error().message()));
  CsvReader reader(file->get());
  std::vector<std::string> fields;
  std::string error;
  SheetTable table;
  table.sheet_name = "Sheet1";

  switch (reader.next(fields, error)) {
    case CsvReader::Status::Error:
      return std::unexpected(vault::IngestionError::extraction(path_text, "Failed to read CSV headers: " + error));
    case CsvReader::Status::OverCap:
      return std::unexpected(over_extraction_cap(path));
    case CsvReader::Status::End:
      return std::vector<SheetTable>{};
    case CsvReader::Status::Record:
      break;
  }
  // The first record fixes the table's width: "Name,,Age" gives Name, Column_2 and Age.
  for (std::size_t i = 0; i < fields.size(); ++i)
    table.headers.push_back(has_visible_char(fields[i]) ? fields[i] : fmt::format("Column_{}", i + 1));

  std::uint64_t table_bytes = 0;  // as SheetRange::table_bytes counts it
  for (;;) {
    const auto status = reader.next(fields, error);
    if (status == CsvReader::Status::End) break;
    if (status == CsvReader::Status::OverCap) return std::unexpected(over_extraction_cap(path));
    if (status == CsvReader::Status::Error)
      return std::unexpected(vault::IngestionError::extraction(path_text, "Failed to parse CSV row: " + error));
    if (is_blank_record(fields)) continue;
    // Tested once a further non-blank record has been read, so a file with exactly max_rows data
    // rows gives no warning, and blank records do not count.
    if (table.rows.size() >= max_rows) {
      util::console::err(fmt::format("Warning: CSV {} has more than {} data rows — indexing only the first {} rows",
                                     path_text, max_rows, max_rows));
      break;
    }
    // Counted before the row is built: with three columns, the fields "ab" and "c" add 24 + 3 = 27
    // bytes. Fields beyond the last column count too.
    table_bytes += std::uint64_t{8} * table.headers.size();
    for (const auto& field : fields) table_bytes += field.size();
    if (table_bytes > kExtractionCap) return std::unexpected(over_extraction_cap(path));
    std::vector<util::Json> row;
    row.reserve(table.headers.size());
    // Keeps each row as wide as the headers: missing fields become null, surplus ones are dropped.
    for (std::size_t i = 0; i < table.headers.size(); ++i)
      row.push_back(i < fields.size() ? csv_cell_value(fields[i]) : util::Json(nullptr));
    table.rows.push_back(std::move(row));
  }
  // A file with headers alone gives no table, the same as an empty file.
  if (table.rows.empty()) return std::vector<SheetTable>{};
  return std::vector<SheetTable>{std::move(table)};
}

}  // namespace ingestion
