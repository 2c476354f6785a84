#pragma once
// What the sheet readers share: the libxml2 pull reader over a workbook entry
// held in memory, attribute and error texts, number cells, and the test for
// a cell or header that shows anything.
#include <libxml/xmlreader.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingestion/extraction_utils.hpp"
#include "ingestion/zip_container.hpp"
#include "util/text.hpp"

namespace ingestion::spreadsheet_shared {

struct ReaderFree {
  void operator()(xmlTextReader* r) const {
    if (r) xmlFreeTextReader(r);
  }
};
using XmlReader = std::unique_ptr<xmlTextReader, ReaderFree>;

inline std::string_view xs(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

// The attribute's value; empty when absent.
std::string attr(xmlTextReader* r, const char* qualified_name);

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
