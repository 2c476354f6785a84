/*
 * Supplies the extractors with file opening that retries, the number in a part name, and JSON
 * values for table cells. The functions share no state. A CSV field is bare text, so
 * csv_cell_value tries blank, leading zero, integer, float and text in that order, and the first
 * fit wins. A spreadsheet cell already carries its kind, so sheet_cell_value only picks the
 * matching field.
 */
#include "ingestion/formats/extraction_utils.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "util/text.hpp"
#include "vault/regular_file.hpp"

namespace ingestion {

std::expected<FileHandle, std::error_code> open_file_with_retry(const std::filesystem::path& path) {
  return open_file_with_retry(path, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

std::expected<FileHandle, std::error_code> open_file_with_retry(const std::filesystem::path& path,
                                                                const RetrySleep& sleep) {
  constexpr int kAttempts = 4;
  std::error_code last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto file = vault::open_regular_file(path.string());
    if (file) {
      if (std::FILE* f = ::fdopen(file->get(), "rb")) {
        // The stream now owns the descriptor, so the guard must let go of it or it would be closed
        // twice. When fdopen fails, the guard still holds it.
        file->release();
        return FileHandle(f);
      }
      last = std::error_code(errno, std::generic_category());
    } else if (file.error().number == 0) {
      // Not a regular file: waiting would not change that.
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    } else {
      last = std::error_code(file.error().number, std::generic_category());
    }
    // There is no pause after the last attempt, so a file that stays unavailable costs 1.5 seconds
    // of waiting in total.
    if (attempt < kAttempts) sleep(std::chrono::milliseconds(250 * attempt));
  }
  return std::unexpected(last);
}

vault::IngestionError over_extraction_cap(const std::filesystem::path& path) {
  return vault::IngestionError::over_limit(
      path.string(), fmt::format("its content expands past the {} byte extraction limit — the file is not indexed",
                                 kExtractionCap));
}

std::uint64_t number_in_name(std::string_view text) {
  std::uint64_t value = 0;
  bool any = false;
  for (char c : text) {
    // Other characters are skipped and do not end the number, so digits from separate places join:
    // "a1b2" gives 12.
    if (c < '0' || c > '9') continue;
    any = true;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit 5 still fits, while for 6 the bound is 1844674407370955160 and
    // the result is 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return any ? value : 0;
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal float syntax: sign, digits with an optional point, optional
// exponent; or the words for infinity and not-a-number.
bool looks_like_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string word = util::ascii_lower(s.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  bool digits = false;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, digits = true;
  }
  // A digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, exp_digits = true;
    if (!exp_digits) return false;
  }
  // Anything left over, as in "1.5kg", means the field is text.
  return i == s.size();
}

}  // namespace

util::Json csv_cell_value(std::string_view field) {
  const std::string_view t = util::trim(field);
  if (t.empty()) return nullptr;
  std::string_view unsigned_part = t;
  if (unsigned_part.front() == '-') unsigned_part.remove_prefix(1);
  // Keeps codes whose zeros matter as text. "0" and "0.5" don't match, since no digit follows the
  // zero directly.
  if (unsigned_part.size() >= 2 && unsigned_part[0] == '0' && is_ascii_digit(unsigned_part[1]))
    return std::string(field);

  std::string_view digits = t;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
    // std::from_chars accepts a leading minus but not a plus.
    std::string_view number = t.front() == '+' ? t.substr(1) : t;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // An integer too large for 64 bits falls through to the float branch: 9223372036854775808
    // becomes a double of about 9.22e18.
    if (ec == std::errc() && ptr == number.data() + number.size()) return v;
  }
  if (looks_like_float(t)) {
    std::string_view number = t.front() == '+' ? t.substr(1) : t;
    double v = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ptr == number.data() + number.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      // The words for infinity and not-a-number reach this point, and JSON has no number for them.
      if (!std::isfinite(v)) return nullptr;
      return v;
    }
  }
  return std::string(field);
}

std::string SheetCell::display() const {
  switch (kind) {
    case Kind::Empty:
      return {};
    case Kind::Int:
      return std::to_string(int_value);
    case Kind::Float:
      return util::format_double(float_value);
    case Kind::Bool:
      return bool_value ? "true" : "false";
    case Kind::Text:
      return text;
  }
  return {};
}

util::Json sheet_cell_value(const SheetCell& cell) {
  // `kind` alone says which field holds the value; the other fields are not looked at.
  switch (cell.kind) {
    case SheetCell::Kind::Empty:
      return nullptr;
    case SheetCell::Kind::Int:
      return cell.int_value;
    case SheetCell::Kind::Float:
      if (!std::isfinite(cell.float_value)) return nullptr;
      return cell.float_value;
    case SheetCell::Kind::Bool:
      return cell.bool_value;
    case SheetCell::Kind::Text:
      return cell.text;
  }
  return nullptr;
}


}  // namespace ingestion
