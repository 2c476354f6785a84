/*
 * Flattens HTML into one line of text using libxml2's forgiving parser. extract_html_text parses
 * the markup, gathers text from the bodies, falls back to the whole tree when that yields nothing,
 * and collapses the white space last. The collectors append to one shared string and recurse with
 * the depth of the markup.
 */
#include "ingestion/formats/html_text.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

#include "util/text.hpp"

namespace ingestion {

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const {
    if (d) xmlFreeDoc(d);
  }
};

bool is_named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->name &&
         ::strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Text nodes below `node` in document order, skipping script and style.
void collect_text(const xmlNode* node, std::string& out) {
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content) {
        // The space keeps neighbouring elements apart: two table cells "a" and "b" give "a b", not
        // "ab".
        out += reinterpret_cast<const char*>(child->content);
        out.push_back(' ');
      }
    } else if (child->type == XML_ELEMENT_NODE) {
      if (is_named(child, "script") || is_named(child, "style")) continue;
      collect_text(child, out);
    }
  }
}

void collect_bodies(const xmlNode* node, std::string& out) {
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (is_named(child, "body")) {
      // A body is handed over whole and not searched further, so a body nested inside it is not
      // collected twice.
      collect_text(child, out);
    } else if (child->type == XML_ELEMENT_NODE && !is_named(child, "script") && !is_named(child, "style")) {
      collect_bodies(child, out);
    }
  }
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (std::string_view word : util::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace

std::string extract_html_text(std::string_view html) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
  if (!doc) return {};
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return {};
  std::string text;
  // collect_bodies looks only at children, so a root that is itself the body needs this case.
  if (is_named(root, "body")) {
    collect_text(root, text);
  } else {
    collect_bodies(root, text);
  }
  if (util::trim(text).empty()) {
    // Drops the separators left by blank text nodes before the second pass, which also takes in
    // text outside the body, such as the title.
    text.clear();
    collect_text(root, text);
  }
  return collapse_white_space(text);
}

}  // namespace ingestion
