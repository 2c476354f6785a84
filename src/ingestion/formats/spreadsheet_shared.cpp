/*
 * Holds the helpers the XML-based sheet readers build on: opening a pull reader, wording parser
 * errors, typing numbers and fetching archive entries. Failures come back as empty values, which
 * the caller turns into its own error.
 */
#include "ingestion/formats/spreadsheet_shared.hpp"

#include <charconv>
#include <cstdint>

#include "util/text.hpp"

namespace ingestion::spreadsheet_shared {

XmlReader xml_reader(const std::string& xml) {
  // No XML_PARSE_HUGE: its lifted limits would also let entity expansion run away.
  return XmlReader(xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET));
}

// Reads libxml2's global error state, so call it before any other parse can replace the error.
std::string last_xml_error() {
  const xmlError* e = xmlGetLastError();
  std::string message = e && e->message ? e->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

SheetCell number_cell(std::string_view text) {
  const std::string_view t = util::trim(text);
  std::int64_t i = 0;
  // Each parse must use up the whole text: "12" becomes an integer, while "12.0" and integers
  // beyond 64 bits become floats.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
  if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return SheetCell::of_int(i);
  double d = 0;
  auto [q, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec2 == std::errc() && q == t.data() + t.size() && !t.empty()) return SheetCell::of_float(d);
  return t.empty() ? SheetCell{} : SheetCell::of_text(std::string(text));
}

std::optional<std::string> read_entry(const ZipArchive& archive, std::string_view name) {
  const auto index = archive.find(name);
  if (!index) return std::nullopt;
  return read_zip_entry_capped(archive, *index, name);
}

}  // namespace ingestion::spreadsheet_shared
