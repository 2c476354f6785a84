#pragma once
// The libxml2 pull reader as the format readers hold it: an owning pointer,
// a view of the parser's strings, and attribute values as text.
#include <libxml/xmlreader.h>

#include <memory>
#include <string>
#include <string_view>

namespace ingestion {

struct XmlReaderFree {
  void operator()(xmlTextReader* r) const {
    if (r) xmlFreeTextReader(r);
  }
};
using XmlReader = std::unique_ptr<xmlTextReader, XmlReaderFree>;

// The parser's string as a view; empty for none.
inline std::string_view xml_view(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The value of the attribute with this qualified name; empty when absent.
inline std::string xml_attribute(xmlTextReader* r, const char* qualified_name) {
  xmlChar* v = xmlTextReaderGetAttribute(r, BAD_CAST qualified_name);
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

}  // namespace ingestion
