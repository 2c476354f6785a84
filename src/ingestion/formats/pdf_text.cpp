#include "ingestion/formats/pdf_text.hpp"

#include <memory>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace ingestion {

namespace {
// poppler prints its own diagnostics for damaged files; ingestion reports the
// outcome itself, so they are silenced.
void quiet_poppler() {
  static const bool once = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)once;
}
}  // namespace

std::expected<std::string, std::string> extract_pdf_text(const std::string& path) {
  quiet_poppler();
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) return std::unexpected(std::string("the file cannot be opened as a PDF document"));
    if (doc->is_locked()) return std::unexpected(std::string("the document is encrypted"));
    std::string text;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      const poppler::byte_array bytes = page->text().to_utf8();
      if (i > 0) text.push_back('\n');
      text.append(bytes.begin(), bytes.end());
    }
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace ingestion
