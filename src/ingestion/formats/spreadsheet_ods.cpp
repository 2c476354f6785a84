/*
 * Turns the content.xml entry of an ODS archive into one table per sheet, in a single forward pass
 * of an XML pull reader. Events for rows, cells and paragraphs drive a small state machine: text
 * gathers into the current cell, finished cells gather into the current row, and the row is
 * written to the last sheet in the list at its end tag. Repeat counts are expanded on the way,
 * clipped to the sheet limits. Table bytes are counted over all sheets, and passing the cap ends
 * the whole extraction with an error. Only after the XML has parsed to its end are the sheets
 * turned into tables.
 */
#include "ingestion/formats/spreadsheet_extract.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "ingestion/formats/spreadsheet_shared.hpp"
#include "ingestion/formats/zip_container.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

using namespace spreadsheet_shared;

namespace {

// Elements and attributes are matched by namespace URI, so the prefixes a file picks do not
// matter.
constexpr std::string_view kTableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

// A missing attribute and an empty one both come back as an empty string. libxml2 hands over an
// allocated copy, which has to be released with xmlFree. `ns` must view a null-terminated string,
// as the literals above do, because only its data pointer is passed on.
std::string attr_ns(xmlTextReader* r, const char* local, std::string_view ns) {
  xmlChar* v = xmlTextReaderGetAttributeNs(r, BAD_CAST local, BAD_CAST ns.data());
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Absent, zero, negative and non-numeric counts all give 1. Large ones stop at kMaxRows, for
// columns too; finish_cell clips those further.
std::uint32_t repeat_count(const std::string& text) {
  if (text.empty()) return 1;
  const long long n = std::atoll(text.c_str());
  return n < 1 ? 1 : static_cast<std::uint32_t>(std::min<long long>(n, SheetRange::kMaxRows));
}

// Cells of one sheet row before repetition: (column, cell).
using OdsRow = std::vector<std::pair<std::uint32_t, SheetCell>>;

}  // namespace

vault::IngestionResult<std::vector<SheetTable>> extract_ods(const std::filesystem::path& path) {
  const std::string path_text = path.string();
  util::console::out("Extracting ODS spreadsheet with the libarchive + libxml2 sheet reader: " + path_text);
  if (auto preflight = zip_bomb_preflight(path); !preflight) return std::unexpected(preflight.error());
  auto fail = [&](const std::string& why) {
    return std::unexpected(vault::IngestionError::refused(path_text, "ODS sheet reader failed to parse ODS: " + why));
  };
  if (auto file = open_file_with_retry(path); !file) return fail(file.error().message());
  auto archive = ZipArchive::open(path);
  if (!archive) return fail(archive.error());
  auto content = read_entry(*archive, "content.xml");
  // Tested before the missing entry, so that hitting the cap is reported as such and not as an
  // unreadable content.xml.
  if (archive->over_cap()) return std::unexpected(over_extraction_cap(path));
  if (!content) return fail("content.xml is missing or unreadable");
  std::uint64_t spent = 0;  // table bytes of the sheets before the current one

  std::vector<std::pair<std::string, SheetRange>> sheets;
  auto r = xml_reader(*content);
  if (!r) return fail("cannot create XML reader");
  std::uint32_t row = 0, col = 0, row_repeat = 1, col_repeat = 1;
  OdsRow cells;
  SheetCell cell;
  std::string cell_text_acc;
  bool in_cell = false, cell_has_value_attr = false;
  int paragraphs = 0, para_depth = 0;
  // Closes the current cell: picks its value, stores it once per repeated column and moves `col`
  // on. With col 2 and a repeat of 3, the value lands in columns 2, 3 and 4 and col becomes 5.
  auto finish_cell = [&] {
    if (!cell_has_value_attr && !cell_text_acc.empty()) cell = SheetCell::of_text(cell_text_acc);
    if (cell.kind == SheetCell::Kind::Text && cell.text.empty()) cell = SheetCell{};
    if (!cell.empty()) {
      // The inner min keeps the unsigned subtraction from wrapping once col has reached the limit.
      const std::uint32_t n = std::min(col_repeat, SheetRange::kMaxColumns - std::min(col, SheetRange::kMaxColumns));
      for (std::uint32_t k = 0; k < n; ++k) cells.emplace_back(col + k, cell);
    }
    // Blank cells move the column too, otherwise later cells of the row would shift left.
    col = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{col} + col_repeat, SheetRange::kMaxColumns));
    in_cell = false;
  };
  int rc;
  while ((rc = xmlTextReaderRead(r.get())) == 1) {
    const int node = xmlTextReaderNodeType(r.get());
    const std::string_view ns = xs(xmlTextReaderConstNamespaceUri(r.get()));
    const std::string_view local = xs(xmlTextReaderConstLocalName(r.get()));
    // The reader sends no end event for a self-closed element, so rows and cells written that way
    // must be finished in the start branch.
    const bool empty = node == XML_READER_TYPE_ELEMENT && xmlTextReaderIsEmptyElement(r.get());
    if (node == XML_READER_TYPE_ELEMENT && ns == kTableNs) {
      if (local == "table") {
        // A sheet's bytes join `spent` when the next one starts; until then the cap check adds
        // them through sheets.back().
        if (!sheets.empty()) spent += sheets.back().second.table_bytes();
        sheets.emplace_back(attr_ns(r.get(), "name", kTableNs), SheetRange{});
        row = 0;
      } else if (local == "table-row") {
        row_repeat = repeat_count(attr_ns(r.get(), "number-rows-repeated", kTableNs));
        col = 0;
        cells.clear();
        if (empty) row = std::min(row + row_repeat, SheetRange::kMaxRows);
      } else if (local == "table-cell" || local == "covered-table-cell") {
        col_repeat = repeat_count(attr_ns(r.get(), "number-columns-repeated", kTableNs));
        cell = SheetCell{};
        cell_text_acc.clear();
        paragraphs = 0;
        const std::string type = attr_ns(r.get(), "value-type", kOfficeNs);
        // With a typed value the paragraphs are ignored, as they hold only the displayed form: a
        // cell shown as "1,234.50" with value 1234.5 is stored as 1234.5. Strings and untyped
        // cells use their paragraphs.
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
          // A non-empty string-value attribute takes precedence over the paragraph text.
          if (!sv.empty()) {
            cell = SheetCell::of_text(sv);
            cell_has_value_attr = true;
          }
        }
        in_cell = true;
        if (empty) finish_cell();
      }
    } else if (node == XML_READER_TYPE_ELEMENT && ns == kTextNs && in_cell) {
      if (local == "p" && !empty) {
        // Line breaks go between paragraphs only: "a" and "b" give "a\nb", with none at the end.
        if (paragraphs++ > 0) cell_text_acc.push_back('\n');
        ++para_depth;
      } else if (local == "s" && para_depth > 0) {
        const std::string c = attr_ns(r.get(), "c", kTextNs);
        // A space element stands for a run of `c` spaces, one if the count is absent. The clamp
        // bounds what a single element can add.
        cell_text_acc.append(std::clamp<std::size_t>(c.empty() ? 1 : std::strtoul(c.c_str(), nullptr, 10), 1, 1024), ' ');
      } else if (local == "tab" && para_depth > 0) {
        cell_text_acc.push_back('\t');
      } else if (local == "line-break" && para_depth > 0) {
        cell_text_acc.push_back('\n');
      }
    } else if ((node == XML_READER_TYPE_TEXT || node == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) && in_cell &&
               para_depth > 0) {
      // Depth counts paragraphs, not elements, so text inside nested spans is collected as well.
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
          const std::uint32_t n = std::min(row_repeat, SheetRange::kMaxRows - std::min(row, SheetRange::kMaxRows));
          for (std::uint32_t k = 0; k < n; ++k) {
            for (const auto& [c, v] : cells) sheets.back().second.set(row + k, c, v);
            // Checked after every copy, so a row with a huge repeat count stops soon after the cap
            // is passed.
            if (spent + sheets.back().second.table_bytes() > kExtractionCap)
              return std::unexpected(over_extraction_cap(path));
          }
        }
        row = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{row} + row_repeat, SheetRange::kMaxRows));
      }
    }
  }
  // The reader returns 0 at the end and a negative value on malformed XML; in that case the sheets
  // already read are dropped.
  if (rc < 0) return fail("content.xml: " + last_xml_error());

  std::vector<SheetTable> tables;
  // Sheets without a data row yield no table, so a successful result can be empty.
  for (const auto& [name, range] : sheets)
    if (auto table = build_sheet_table(name, range)) tables.push_back(std::move(*table));
  return tables;
}

}  // namespace ingestion
