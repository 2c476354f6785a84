/*
 * Evaluates filters, sorting and aggregates over rows held in memory. All three read cells through
 * cell_as_number and cell_as_text, and fall back to text when a value does not read as a number
 * where the operation allows it. A column name is turned into a position by find_column, and
 * cell_at then fetches the cell, so rows shorter than the header list behave as if padded with
 * nulls. The functions keep no state between calls.
 */
#include "db/files/table_rows.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "util/text.hpp"

namespace db {

namespace {

// cell_at returns a reference, so the null it hands out for an absent cell must outlive the call.
const util::Json kNull = nullptr;

const util::Json& cell_at(const TableRow& row, std::size_t column) {
  return column < row.size() ? row[column] : kNull;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional point and fraction (one digit at
// least), optional exponent; or inf, infinity, nan in any case.
std::optional<double> parse_decimal(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is remembered only for the infinity words; for digits, strtod reads it again from the
  // full text.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::string word = util::ascii_lower(std::string_view(s).substr(i));
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t digits = 0;
  while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
  }
  // "5." and ".5" pass, while an empty text, "-" and "." end here as not a number.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over makes the whole text a non-number: "12 kg" stops at the space and "0x10" at
  // the x. This keeps strtod from accepting a prefix or a hexadecimal form.
  if (i != s.size()) return std::nullopt;
  // The text is now plain decimal, which strtod reads the same in every locale
  // that uses "." (the program never changes LC_NUMERIC).
  return std::strtod(s.c_str(), nullptr);
}

bool ops_numeric(const std::string& op) { return op == "gt" || op == "gte" || op == "lt" || op == "lte"; }

bool equal_cells(const util::Json& a, const util::Json& b) {
  const auto x = cell_as_number(a);
  const auto y = cell_as_number(b);
  // The tolerance is absolute: 0.1 + 0.2 equals 0.3 here (they differ by about 5.6e-17), but
  // between values of 1 and above only identical doubles pass. A NaN equals nothing, itself
  // included.
  if (x && y) return std::fabs(*x - *y) < 2.220446049250313e-16;
  const std::string ta = cell_as_text(a), tb = cell_as_text(b);
  return ta.size() == tb.size() && util::equals_ascii_ci(ta, tb);
}

// An absent or null cell has the text "", so it equals an empty text. The ordering operators need
// numbers on both sides and otherwise drop the row, as does an operator not listed here.
bool filter_passes(const util::Json& a, const TableFilter& f) {
  const util::Json& b = f.value;
  if (f.op == "eq") return equal_cells(a, b);
  if (f.op == "neq") return !equal_cells(a, b);
  if (f.op == "contains") return util::to_lower(cell_as_text(a)).find(util::to_lower(cell_as_text(b))) != std::string::npos;
  if (ops_numeric(f.op)) {
    const auto x = cell_as_number(a);
    const auto y = cell_as_number(b);
    if (!x || !y) return false;
    if (f.op == "gt") return *x > *y;
    if (f.op == "gte") return *x >= *y;
    if (f.op == "lt") return *x < *y;
    return *x <= *y;
  }
  return false;
}

std::string unknown_column(std::string_view name, const std::vector<std::string>& headers) {
  std::string list;
  for (const auto& h : headers) {
    if (!list.empty()) list += ", ";
    list += h;
  }
  return "Unknown column '" + std::string(name) + "'. Available columns: " + list;
}

// JSON has no form for infinity or NaN, so such results become null.
util::Json finite_or_null(double v) { return std::isfinite(v) ? util::Json(v) : util::Json(nullptr); }

}  // namespace

std::optional<double> cell_as_number(const util::Json& cell) {
  if (cell.is_number()) return cell.get<double>();
  if (!cell.is_string()) return std::nullopt;
  std::string text;
  // " $1,234.50 " is trimmed and loses "$" and ",", leaving "1234.50". The two signs are dropped
  // wherever they stand, so "1,2,3" reads as 123.
  for (char c : util::trim(cell.get_ref<const std::string&>())) {
    if (c != '$' && c != ',') text += c;
  }
  return parse_decimal(text);
}

std::string cell_as_text(const util::Json& cell) {
  if (cell.is_null()) return "";
  if (cell.is_boolean()) return cell.get<bool>() ? "true" : "false";
  if (cell.is_string()) return cell.get<std::string>();
  return util::dump_json(cell);
}

std::optional<std::size_t> find_column(const std::vector<std::string>& headers, std::string_view name) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].size() == name.size() && util::equals_ascii_ci(headers[i], name)) return i;
  }
  return std::nullopt;
}

RowMatch table_row_matches(const std::vector<std::string>& headers, const TableRow& row,
                           const std::vector<TableFilter>& filters) {
  for (const auto& filter : filters) {
    const auto column = find_column(headers, filter.column);
    // Filters run in order, so a row dropped by an earlier filter never reports the unknown column
    // of a later one.
    if (!column) return MissingColumn{filter.column};
    if (!filter_passes(cell_at(row, *column), filter)) return RowDropped{};
  }
  return RowKept{};
}

namespace {

// -1, 0 or 1: numbers by value (a NaN equals everything), otherwise the text
// forms byte by byte.
int compare_cells(const util::Json& a, const util::Json& b) {
  // Mixed cells can form a ring: 9 precedes 10 by value, "10" precedes "1a" as text, and "1a"
  // precedes "9" as text. Callers must not assume a consistent order, which std::sort would
  // require.
  const auto x = cell_as_number(a);
  const auto y = cell_as_number(b);
  if (x && y) {
    if (std::isnan(*x) || std::isnan(*y) || *x == *y) return 0;
    return *x < *y ? -1 : 1;
  }
  const std::string ta = cell_as_text(a), tb = cell_as_text(b);
  const int c = ta.compare(tb);  // char_traits<char>::compare orders bytes as unsigned
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

void sort_table_rows(std::vector<TableRow>& rows, std::size_t column, bool ascending) {
  const std::size_t n = rows.size();
  if (n < 2) return;
  // Bottom-up merge sort over positions: every step only asks "does the right
  // row come strictly first?", so it ends after n log n comparisons whatever
  // the comparison answers, and rows that compare equal keep their order.
  std::vector<std::size_t> order(n), buffer(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Descending order flips the test instead of reversing the result, so equal rows keep their
  // original order both ways.
  auto right_first = [&](std::size_t left, std::size_t right) {
    const int c = compare_cells(cell_at(rows[right], column), cell_at(rows[left], column));
    return ascending ? c < 0 : c > 0;
  };
  // Runs double in length each pass. With 5 rows the widths are 1, 2 and 4; the last pass merges
  // positions 0 to 3 with position 4. The min calls clip a run at the end, and one without a
  // partner is just copied.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = right_first(order[i], order[j]) ? order[j++] : order[i++];
      while (i < mid) buffer[k++] = order[i++];
      while (j < hi) buffer[k++] = order[j++];
    }
    order.swap(buffer);
  }
  std::vector<TableRow> sorted;
  sorted.reserve(n);
  // Each position occurs exactly once in order, so no row is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::expected<std::vector<util::Json>, std::string> aggregate_table_rows(const std::vector<std::string>& headers,
                                                                         const std::vector<TableRow>& rows,
                                                                         std::string_view op,
                                                                         const std::optional<std::string>& column,
                                                                         const std::optional<std::string>& group_by) {
  // Both names are resolved before any row is read, so an unknown column is an error even when no
  // rows match.
  std::optional<std::size_t> value_col, group_col;
  if (column) {
    value_col = find_column(headers, *column);
    if (!value_col) return std::unexpected(unknown_column(*column, headers));
  }
  if (group_by) {
    group_col = find_column(headers, *group_by);
    if (!group_col) return std::unexpected(unknown_column(*group_by, headers));
  }
  if (!column && op != "count") return std::unexpected("'column' is required for sum/avg/min/max");

  struct Group {
    std::uint64_t rows = 0;
    std::vector<double> numbers;
  };
  std::map<std::string, Group> groups;  // std::string orders bytes as unsigned
  for (const auto& row : rows) {
    // Groups are keyed by text form: the number 12 and the text "12" share one, and null, absent
    // and empty cells share "". Without group_by all rows fall under one key; with no rows there
    // are no groups and the result is empty.
    auto& g = groups[group_col ? cell_as_text(cell_at(row, *group_col)) : std::string()];
    ++g.rows;
    if (value_col) {
      // Cells that are not numbers are skipped here but still counted in rows. For 10, "n/a" and
      // 20 the sum is 30, the average 15 (divided by 2) and the count 3.
      if (auto n = cell_as_number(cell_at(row, *value_col))) g.numbers.push_back(*n);
    }
  }
  std::vector<util::Json> entries;
  for (const auto& [key, g] : groups) {
    util::Json value = nullptr;
    if (op == "count") {
      value = finite_or_null(static_cast<double>(g.rows));
    } else if (op == "sum" || op == "avg") {
      double sum = 0.0;
      for (double v : g.numbers) sum += v;
      // A group without numbers sums to 0, but its average stays null.
      if (op == "sum") {
        value = finite_or_null(sum);
      } else if (!g.numbers.empty()) {
        value = finite_or_null(sum / static_cast<double>(g.numbers.size()));
      }
    } else if (op == "min" || op == "max") {
      std::optional<double> best;
      for (double v : g.numbers) {
        // Comparisons with NaN are false, so a NaN taken first would never be replaced as the best
        // value.
        if (std::isnan(v)) continue;
        if (!best || (op == "min" ? v < *best : v > *best)) best = v;
      }
      if (best) value = finite_or_null(*best);
    }
    util::Json entry = util::Json::object();
    entry["group"] = group_col ? util::Json(key) : util::Json(nullptr);
    entry["value"] = std::move(value);
    entry["count"] = g.rows;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace db
