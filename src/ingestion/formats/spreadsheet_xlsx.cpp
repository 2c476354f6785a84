/*
 * Reads an XLSX workbook from its ZIP entries and yields one table per sheet with data below its
 * header. The workbook part gives sheet names and relationship ids, and the relationships part
 * maps those ids to entry names. Shared strings and styles are loaded before any sheet, because
 * cells refer to both by index. Each sheet is then streamed into a range with what is left of the
 * byte budget and handed to build_sheet_table. A sheet that is missing or malformed is skipped,
 * but passing a size cap fails the whole workbook.
 */
#include "ingestion/formats/spreadsheet_extract.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "ingestion/formats/spreadsheet_shared.hpp"
#include "ingestion/formats/zip_container.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

using namespace spreadsheet_shared;

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year. For
  // z = 0 the steps below give era 4, yoe 369, doy 306 and mp 10, which is 1 January 1970.
  z += 719468;
  // An era is 400 years or 146097 days. Division truncates toward zero, so negative values are
  // shifted first to round down: -1 belongs to era -1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year, since the counted year starts in March.
  y = static_cast<int>(yy + (m <= 2));
}

// An Excel serial date (1900 system) as ISO text: date, time or both.
std::string excel_serial_text(double serial) {
  // Values outside the range up to 2958465, which is 9999-12-31, are written as plain numbers
  // instead of dates.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958465) return util::format_double(serial);
  std::int64_t days = static_cast<std::int64_t>(std::floor(serial));
  std::int64_t seconds = std::llround((serial - static_cast<double>(days)) * 86400.0);
  // Rounding can reach a full day: 1.999999 gives day 1 and 86400 seconds, which becomes day 2 at
  // midnight and not 24:00:00.
  if (seconds >= 86400) ++days, seconds -= 86400;
  // Serial 60 is the 29 February 1900 that never was; earlier serials count
  // from 31 December 1899.
  const std::int64_t unix_days = days < 60 ? days - 25568 : days - 25569;
  int y;
  unsigned m, d;
  // Serial 1 gives 1900-01-01, 59 gives 1900-02-28 and 61 gives 1900-03-01.
  civil_from_days(unix_days, y, m, d);
  const std::string date = fmt::format("{:04}-{:02}-{:02}", y, m, d);
  const std::string time = fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  // A fraction without a day is a pure time: 0.5 gives "12:00:00", while 1.5 gives
  // "1900-01-01T12:00:00".
  if (days == 0 && seconds > 0) return time;
  return seconds == 0 ? date : date + "T" + time;
}

// True for a number format that shows a date or a time.
bool is_date_format(int id, const std::string& code) {
  // These ids are built-in date and time formats, which a file may use without spelling out their
  // code.
  if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return true;
  if (code.empty()) return false;
  // Quoted literals and bracketed parts are skipped, so neither 0" days" nor [Red]0 counts as a
  // date. [h]:mm still does, through its minutes.
  bool in_quote = false, in_bracket = false;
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
  // Letters are base-26 digits with A as 1, so "AB12" gives column 1 * 26 + 2 = 28 and the result
  // (11, 27). The limits are tested inside the loops, which keeps long input from overflowing.
  std::uint64_t col = 0, row = 0;
  std::size_t i = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    col = col * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (col > SheetRange::kMaxColumns) return std::nullopt;
    ++i;
  }
  const std::size_t digits = i;
  while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
    row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (row > SheetRange::kMaxRows) return std::nullopt;
    ++i;
  }
  // Both parts are required and nothing may follow them: "B", "12", "A0" and "B2x" are all
  // refused.
  if (col == 0 || row == 0 || i != ref.size() || digits == i) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

// Cells name their style by its position in cellXfs, so the vector must hold one entry per `xf`
// there, in file order.
struct XlsxStyles {
  std::vector<bool> date_style;  // by cell style index
};

// Cells refer to these strings by index, so each `si` adds an entry even when it is empty. The
// text runs of one item are joined, so "Hel" and "lo" give "Hello", and phonetic hints are left
// out. Malformed XML ends the reading and keeps the strings gathered so far.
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
      // Self-closed elements send no end event, so they must not raise the depth or set the flag;
      // nothing would undo it.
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

// Marks which cell styles show dates, so that read_xlsx_sheet can tell a serial date from a plain
// number. Custom formats precede cellXfs in a styles part, so one pass is enough to look them up.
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

// `budget`: the table bytes the sheet may still take; `over_cap` is set when
// it takes more, and reading ends there.
[[nodiscard]] std::expected<SheetRange, std::string> read_xlsx_sheet(const std::string& xml,
                                                                     const std::vector<std::string>& shared,
                                                                     const XlsxStyles& styles, std::uint64_t budget,
                                                                     bool& over_cap) {
  SheetRange range;
  auto r = xml_reader(xml);
  if (!r) return std::unexpected(std::string("cannot create XML reader"));
  // Positions are zero-based, with -1 for "before the first", so a first row or cell without a
  // reference lands on 0.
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
        // A row reference is one-based: "5" gives 4. Without one, the row follows the previous.
        row = ref.empty() ? row + 1 : std::atoll(ref.c_str()) - 1;
        col = -1;
      } else if (local == "c") {
        const std::string ref = attr(r.get(), "r");
        // A valid cell reference sets both coordinates and overrides the row element; otherwise
        // the cell goes one column to the right of the last.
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
        // A self-closed cell has no value and no end event, so it only moves the position.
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
        // Skips cells with no usable position, such as one without a reference that stands before
        // any row.
        if (row < 0 || col < 0) continue;
        SheetCell cell;
        if (type == "s") {
          std::size_t index = 0;
          auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
          // An index that is malformed or beyond the table leaves the cell blank.
          if (ec == std::errc() && index < shared.size() && !shared[index].empty())
            cell = SheetCell::of_text(shared[index]);
        } else if (type == "inlineStr") {
          if (!inline_text.empty()) cell = SheetCell::of_text(inline_text);
        } else if (type == "str" || type == "e" || type == "d") {
          // Formula strings, error codes such as "#DIV/0!" and ISO dates are kept as the file
          // writes them.
          if (!value.empty()) cell = SheetCell::of_text(value);
        } else if (type == "b") {
          if (!value.empty()) cell = SheetCell::of_bool(util::trim(value) == "1");
        } else {
          cell = number_cell(value);
          // Only the style tells a date from a number: 45292 with a date style becomes
          // "2024-01-01", without one it stays 45292.
          const bool dated = style >= 0 && static_cast<std::size_t>(style) < styles.date_style.size() &&
                             styles.date_style[static_cast<std::size_t>(style)];
          if (dated && (cell.kind == SheetCell::Kind::Int || cell.kind == SheetCell::Kind::Float))
            cell = SheetCell::of_text(excel_serial_text(cell.kind == SheetCell::Kind::Int
                                                            ? static_cast<double>(cell.int_value)
                                                            : cell.float_value));
        }
        // Clamped before the cast, so that a huge position cannot wrap to a small one; set drops
        // whatever sits on the limit.
        range.set(static_cast<std::uint32_t>(std::min<std::int64_t>(row, SheetRange::kMaxRows)),
                  static_cast<std::uint32_t>(std::min<std::int64_t>(col, SheetRange::kMaxColumns)), std::move(cell));
        if (range.table_bytes() > budget) {
          over_cap = true;
          // Returns the partial range as a value, so the caller must look at `over_cap` before
          // using it.
          return range;
        }
      }
    }
  }
  if (rc < 0) return std::unexpected(last_xml_error());
  return range;
}

// Gives the archive entry name for a relationship target. Relative ones start from xl/:
// "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml" and "../a.xml" gives "a.xml". Absolute
// ones only lose their leading slash, as entry names have none. Surplus ".." parts stop at the
// root.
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

}  // namespace

vault::IngestionResult<std::vector<SheetTable>> extract_xlsx(const std::filesystem::path& path) {
  const std::string path_text = path.string();
  util::console::out("Extracting XLSX workbook with the libarchive + libxml2 sheet reader: " + path_text);
  if (auto preflight = zip_bomb_preflight(path); !preflight) return std::unexpected(preflight.error());
  auto fail = [&](const std::string& why) {
    return std::unexpected(vault::IngestionError::refused(path_text, "XLSX sheet reader failed to parse workbook: " + why));
  };
  auto archive = ZipArchive::open(path);
  if (!archive) return fail(archive.error());
  auto workbook = read_entry(*archive, "xl/workbook.xml");
  if (!workbook) return fail("xl/workbook.xml is missing or unreadable");

  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  {
    auto r = xml_reader(*workbook);
    int rc;
    while (r && (rc = xmlTextReaderRead(r.get())) == 1)
      if (xmlTextReaderNodeType(r.get()) == XML_READER_TYPE_ELEMENT && xs(xmlTextReaderConstLocalName(r.get())) == "sheet")
        sheets.emplace_back(attr(r.get(), "name"), attr(r.get(), "r:id"));
    // `rc` is set only when there is a reader, so `!r` has to be tested first.
    if (!r || rc < 0) return fail("xl/workbook.xml: " + last_xml_error());
  }
  std::unordered_map<std::string, std::string> targets;
  // Without this part, or for an id it does not list, no target is known and the sheet is skipped
  // below.
  if (auto rels = read_entry(*archive, "xl/_rels/workbook.xml.rels")) {
    auto r = xml_reader(*rels);
    while (r && xmlTextReaderRead(r.get()) == 1)
      if (xmlTextReaderNodeType(r.get()) == XML_READER_TYPE_ELEMENT &&
          xs(xmlTextReaderConstLocalName(r.get())) == "Relationship")
        targets[attr(r.get(), "Id")] = resolve_target(attr(r.get(), "Target"));
  }
  std::vector<std::string> shared;
  // Shared strings and styles are optional: without them string indexes give blanks and serial
  // dates stay numbers.
  if (auto xml = read_entry(*archive, "xl/sharedStrings.xml")) shared = read_shared_strings(*xml);
  XlsxStyles styles;
  if (auto xml = read_entry(*archive, "xl/styles.xml")) styles = read_styles(*xml);

  std::vector<SheetTable> tables;
  std::uint64_t spent = 0;  // table bytes of the sheets read so far
  for (const auto& [name, rel] : sheets) {
    // Leaves the loop only; the check after it turns this into the error.
    if (archive->over_cap()) break;
    auto target = targets.find(rel);
    if (target == targets.end()) continue;
    auto xml = read_entry(*archive, target->second);
    if (!xml) continue;
    bool over_cap = false;
    // The subtraction cannot wrap, because a sheet is accepted only if it fits what was left.
    auto range = read_xlsx_sheet(*xml, shared, styles, kExtractionCap - spent, over_cap);
    if (over_cap) return std::unexpected(over_extraction_cap(path));
    if (!range) continue;  // one unreadable sheet does not spoil the others
    spent += range->table_bytes();
    if (auto table = build_sheet_table(name, *range)) tables.push_back(std::move(*table));
  }
  // Also catches a cap reached in the last sheet or in one of the optional parts, so a shortened
  // workbook is not returned as complete.
  if (archive->over_cap()) return std::unexpected(over_extraction_cap(path));
  return tables;
}

}  // namespace ingestion
