#pragma once
// Small pieces shared by the format extractors: opening a document that
// another program may still hold, the number in a part name, and the JSON
// value of a table cell.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "vault/ingestion_error.hpp"
#include "util/json.hpp"

namespace ingestion {

// Most bytes one file may give extraction (64 MiB), whatever its format:
// uncompressed bytes read out of one container, and text or table content
// taken out of one document. Small hostile files expand past any memory
// otherwise. A file over it fails once with over_extraction_cap.
inline constexpr std::uint64_t kExtractionCap = 67'108'864;

// The extraction error of a file past kExtractionCap; remembered, so the file
// is not tried again until it changes.
vault::IngestionError over_extraction_cap(const std::filesystem::path& path);

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file for reading (a regular file only, see open_regular_file), up to 4 attempts, pausing 250, 500 and 750
// ms between them (another program may be writing it). The error is the last attempt's.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_file_with_retry(const std::filesystem::path& path);

// All ASCII digits of the text read as one decimal number; 0 when there is
// none or the number does not fit 64 bits ("slide12.xml" gives 12).
std::uint64_t number_in_name(std::string_view text);

// The JSON value of one CSV field: null when blank; the untrimmed text for
// numbers with a leading zero (007, -01); an integer when it fits 64 bits; a
// float (null when not finite); else the untrimmed text.
util::Json csv_cell_value(std::string_view field);

// One cell as a spreadsheet reader gives it.
struct SheetCell {
  enum class Kind { Empty, Int, Float, Bool, Text };
  Kind kind = Kind::Empty;
  std::int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  std::string text;  // text cells, and the display text of dates, durations and errors

  static SheetCell of_int(std::int64_t v) { return {Kind::Int, v, 0, false, {}}; }
  static SheetCell of_float(double v) { return {Kind::Float, 0, v, false, {}}; }
  static SheetCell of_bool(bool v) { return {Kind::Bool, 0, 0, v, {}}; }
  static SheetCell of_text(std::string v) { return {Kind::Text, 0, 0, false, std::move(v)}; }
  bool empty() const { return kind == Kind::Empty; }
  // The text form a reader displays: integers and floats in their JSON form.
  std::string display() const;
};

// The JSON value of a sheet cell (a float that is not finite gives null).
util::Json sheet_cell_value(const SheetCell& cell);

// For tests: not for other modules.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;
// open_file_with_retry with its pauses taken by `sleep`.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_file_with_retry(const std::filesystem::path& path,
                                                                              const RetrySleep& sleep);

}  // namespace ingestion
