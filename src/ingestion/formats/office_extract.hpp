#pragma once
// Text of documents stored as ZIP containers of XML: Word documents, slide
// decks, OpenDocument text and presentations, and e-books (EPUB, and .mobi
// files, which take the same way). Each takes the file path and returns the
// text, or the extraction error naming the file; none returns tables.
#include <filesystem>
#include <string>
#include <vector>

#include "vault/ingestion_error.hpp"

namespace ingestion {

vault::IngestionResult<std::string> extract_docx(const std::filesystem::path& path);
// Slide by slide: " [Slide] {text} \n" per part, slides, then notes, layouts,
// masters and diagram data.
vault::IngestionResult<std::string> extract_pptx(const std::filesystem::path& path);
vault::IngestionResult<std::string> extract_odt(const std::filesystem::path& path);
// A presentation without content.xml is not an error: its text is empty.
vault::IngestionResult<std::string> extract_odp(const std::filesystem::path& path);
// "Title: ...\n\n", "Author: ...\n\n", then each readable spine document's
// text followed by "\n\n". The container is preflighted for oversized entries.
vault::IngestionResult<std::string> extract_epub(const std::filesystem::path& path);

// For tests: not for other modules.
// Reading order of slide-deck parts: slides, notes slides, layouts, masters,
// then everything else; by the number in the name within a class; stable.
void sort_pptx_parts(std::vector<std::string>& names);

}  // namespace ingestion
