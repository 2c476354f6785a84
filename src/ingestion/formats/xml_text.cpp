#include "ingestion/formats/xml_text.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "ingestion/formats/xml_reader.hpp"
#include "util/console.hpp"

namespace ingestion {

namespace {

// The first error the parser reports; later ones are consequences of it.
struct ErrorSink {
  std::string message;
  bool seen = false;
};

void on_error(void* arg, xmlErrorPtr error) {
  auto* sink = static_cast<ErrorSink*>(arg);
  if (sink->seen || !error) return;
  // Warnings (an undefined entity in a recoverable spot) are not failures.
  if (error->level == XML_ERR_WARNING) return;
  sink->seen = true;
  std::string text = error->message ? error->message : "unknown error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  sink->message = std::move(text);
}

std::string_view str(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

// Walks the XML with `visit(reader, node type)` for every node; reports a
// parse error on stderr. The reader substitutes nothing beyond the five
// predefined entities and character references.
template <typename Visit>
void walk_xml(std::string_view xml, Visit&& visit) {
  XmlReader reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET));
  if (!reader) {
    util::console::err("XML parse error at position 0: cannot create XML reader");
    return;
  }
  ErrorSink errors;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), on_error, &errors);
  int r = 0;
  while ((r = xmlTextReaderRead(reader.get())) == 1) {
    visit(reader.get(), xmlTextReaderNodeType(reader.get()));
    if (errors.seen) break;
  }
  if (r < 0 || errors.seen) {
    const long position = xmlTextReaderByteConsumed(reader.get());
    util::console::err(fmt::format("XML parse error at position {}: {}", position < 0 ? 0 : position,
                                   errors.seen ? errors.message : std::string("malformed XML")));
  }
}

constexpr std::string_view kOdfTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

}  // namespace

namespace {

// SAX state of the text-run collector. SAX delivers character data as it is
// parsed, so the text before a parse error is kept.
struct TextRuns {
  xmlParserCtxtPtr ctxt = nullptr;
  xmlEntity unknown_entity{};  // stands for every undeclared entity: it adds nothing
  std::string out;
  bool in_text = false;
  ErrorSink errors;
};

// "t", "a:t", "w:t" and any other prefix: the local name decides.
bool is_text_name(const xmlChar* localname, const xmlChar*) { return str(localname) == "t"; }

void runs_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int, const xmlChar**, int,
                int, const xmlChar**) {
  auto* state = static_cast<TextRuns*>(ctx);
  // At this point the parser stands before "/>" of an empty-element tag,
  // which carries no text and never counts as a text element.
  const bool empty_tag = state->ctxt && state->ctxt->input && state->ctxt->input->cur &&
                         state->ctxt->input->cur[0] == '/';
  if (!empty_tag && is_text_name(localname, prefix)) state->in_text = true;
}

void runs_end(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*) {
  auto* state = static_cast<TextRuns*>(ctx);
  if (is_text_name(localname, prefix) && state->in_text) {
    state->out.push_back(' ');
    state->in_text = false;
  }
}

void runs_characters(void* ctx, const xmlChar* ch, int len) {
  auto* state = static_cast<TextRuns*>(ctx);
  if (state->in_text) state->out.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

xmlEntityPtr runs_entity(void* ctx, const xmlChar* name) {
  auto* state = static_cast<TextRuns*>(ctx);
  xmlEntity& e = state->unknown_entity;
  e.type = XML_ENTITY_DECL;
  e.name = name;
  e.etype = XML_INTERNAL_GENERAL_ENTITY;
  e.content = const_cast<xmlChar*>(BAD_CAST "");
  e.orig = e.content;
  e.length = 0;
  return &e;
}

void runs_error(void* ctx, xmlErrorPtr error) { on_error(&static_cast<TextRuns*>(ctx)->errors, error); }

}  // namespace

struct XmlTextStream::State {
  TextRuns runs;
  xmlSAXHandler sax{};
  int rc = 0;
};

XmlTextStream::XmlTextStream() : state_(std::make_unique<State>()) {
  xmlSAXHandler& sax = state_->sax;
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = runs_start;
  sax.endElementNs = runs_end;
  sax.characters = runs_characters;
  sax.ignorableWhitespace = runs_characters;
  sax.cdataBlock = [](void*, const xmlChar*, int) {};  // CDATA sections never count as text
  sax.getEntity = runs_entity;
  sax.serror = runs_error;
  state_->runs.ctxt = xmlCreatePushParserCtxt(&sax, &state_->runs, nullptr, 0, nullptr);
  if (state_->runs.ctxt) xmlCtxtUseOptions(state_->runs.ctxt, XML_PARSE_NONET);
}

XmlTextStream::~XmlTextStream() {
  xmlParserCtxtPtr ctxt = state_->runs.ctxt;
  if (!ctxt) return;
  // A DOCTYPE makes the parser keep its declarations in a document of its
  // own, which the context does not free.
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  xmlFreeParserCtxt(ctxt);
}

bool XmlTextStream::feed(std::string_view bytes) {
  State& s = *state_;
  if (!s.runs.ctxt) return false;
  // In slices, so that the byte position of an error is known.
  constexpr std::size_t kSlice = 64 * 1024;
  for (std::size_t fed = 0; fed < bytes.size() && s.rc == 0 && !s.runs.errors.seen;) {
    const std::size_t n = std::min(kSlice, bytes.size() - fed);
    s.rc = xmlParseChunk(s.runs.ctxt, bytes.data() + fed, static_cast<int>(n), 0);
    fed += n;
  }
  return s.rc == 0 && !s.runs.errors.seen;
}

std::string XmlTextStream::finish() {
  State& s = *state_;
  if (!s.runs.ctxt) {
    util::console::err("XML parse error at position 0: cannot create XML parser");
    return {};
  }
  if (s.rc == 0 && !s.runs.errors.seen) s.rc = xmlParseChunk(s.runs.ctxt, nullptr, 0, 1);
  if (s.rc != 0 || s.runs.errors.seen) {
    const long position = xmlByteConsumed(s.runs.ctxt);
    util::console::err(fmt::format("XML parse error at position {}: {}", position < 0 ? 0 : position,
                                   s.runs.errors.seen ? s.runs.errors.message : std::string("malformed XML")));
  }
  return std::move(s.runs.out);
}

std::string extract_xml_text(std::string_view xml) {
  XmlTextStream stream;
  stream.feed(xml);
  return stream.finish();
}

std::string extract_odf_text(std::string_view xml) {
  std::string out;
  std::string line;
  int paragraph_depth = 0;
  auto end_line = [&] {
    if (!line.empty()) {
      out += line;
      out.push_back('\n');
      line.clear();
    }
  };
  walk_xml(xml, [&](xmlTextReader* r, int type) {
    const bool text_ns = str(xmlTextReaderConstNamespaceUri(r)) == kOdfTextNs;
    const std::string_view local = str(xmlTextReaderConstLocalName(r));
    switch (type) {
      case XML_READER_TYPE_ELEMENT:
        if (!text_ns) break;
        if (local == "p" || local == "h") {
          if (xmlTextReaderIsEmptyElement(r)) {
            if (paragraph_depth == 0) end_line();
          } else {
            ++paragraph_depth;
          }
        } else if (paragraph_depth > 0 && local == "s") {
          long count = 1;
          if (xmlChar* c = xmlTextReaderGetAttributeNs(r, BAD_CAST "c", BAD_CAST kOdfTextNs.data())) {
            count = std::strtol(reinterpret_cast<const char*>(c), nullptr, 10);
            xmlFree(c);
          }
          // A run of spaces is bounded so a hostile count cannot blow up memory.
          if (count < 1) count = 1;
          if (count > 1024) count = 1024;
          line.append(static_cast<std::size_t>(count), ' ');
        } else if (paragraph_depth > 0 && local == "tab") {
          line.push_back('\t');
        } else if (paragraph_depth > 0 && local == "line-break") {
          line.push_back('\n');
        }
        break;
      case XML_READER_TYPE_END_ELEMENT:
        if (text_ns && (local == "p" || local == "h") && paragraph_depth > 0) {
          --paragraph_depth;
          if (paragraph_depth == 0) end_line();
        }
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      case XML_READER_TYPE_CDATA:
        if (paragraph_depth > 0) line += str(xmlTextReaderConstValue(r));
        break;
      default:
        break;
    }
  });
  end_line();
  return out;
}

}  // namespace ingestion
