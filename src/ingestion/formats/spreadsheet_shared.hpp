#pragma once
// What the sheet readers share: the libxml2 pull reader over a workbook entry
// held in memory, attribute and error texts, number cells, and the test for
// a cell or header that shows anything.
#include <libxml/xmlreader.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingestion/formats/extraction_utils.hpp"
#include "ingestion/formats/xml_reader.hpp"
#include "ingestion/formats/zip_container.hpp"
#include "util/text.hpp"

namespace ingestion::spreadsheet_shared {

using ingestion::XmlReader;
constexpr auto xs = xml_view;
constexpr auto attr = xml_attribute;

// A reader over `xml`, without network access or lifted parser limits.
XmlReader xml_reader(const std::string& xml);

// The parser's last error text, or "malformed XML".
std::string last_xml_error();

// True when the text holds anything but white space.
inline bool has_visible_char(std::string_view text) { return !util::trim(text).empty(); }

// The entry's text, or nothing when it is absent or over the entry cap.
std::optional<std::string> read_entry(const ZipArchive& archive, std::string_view name);

// A number as stored in the file: integral text stays an integer.
SheetCell number_cell(std::string_view text);

}  // namespace ingestion::spreadsheet_shared
