#pragma once
// Text of PDF documents through poppler.
#include <expected>
#include <string>

namespace ingestion {

// The name printed before a PDF is read.
inline constexpr const char* kPdfExtractorName = "poppler";

// The text of every page in order, pages separated by a line feed. The error
// is a short text (the file cannot be opened, is locked or is not a PDF). The
// document is read by poppler itself, not into a text buffer first.
[[nodiscard]] std::expected<std::string, std::string> extract_pdf_text(const std::string& path);

}  // namespace ingestion
