#pragma once
// Text out of the XML parts of office containers, read with libxml2's pull
// reader (no DTD loading, no entity expansion, no network).
#include <memory>
#include <string>
#include <string_view>

namespace ingestion {

// The character data of every element whose local name is "t" (w:t, a:t, t),
// each element's text followed by one space; everything else is skipped. At a
// parse error it writes "[Velmorant] XML parse error at position {}: {}" to
// stderr and returns what it collected up to there. Never fails.
std::string extract_xml_text(std::string_view xml);

// extract_xml_text over XML that arrives piece by piece (a part inflated out
// of a container), so the part itself is never held whole. feed() answers
// false once the XML is broken and more is of no use; finish() reports a
// parse error as above and gives the text. Not thread-safe.
class XmlTextStream {
 public:
  XmlTextStream();
  ~XmlTextStream();
  XmlTextStream(const XmlTextStream&) = delete;
  XmlTextStream& operator=(const XmlTextStream&) = delete;

  bool feed(std::string_view bytes);
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The text of an OpenDocument content.xml (text documents, presentations):
// one line per paragraph and heading, with spans, spaces (text:s, honouring
// text:c), tabs and line breaks kept. Same error handling as above.
std::string extract_odf_text(std::string_view xml);

}  // namespace ingestion
