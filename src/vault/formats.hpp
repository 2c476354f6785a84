#pragma once
// The one table of the formats the system indexes: for each extension, the
// rule that extracts its text, whether it is source code, whether an empty
// extraction still gets a searchable stub, and the document type search
// results show.
#include <string_view>

namespace vault {

enum class Extractor {
  plain_text,  // read as UTF-8 text (also code, data and mail files)
  pdf,
  docx,
  pptx,
  odt,
  odp,
  epub,  // also .mobi
  html,
  xml,
  rtf,
  csv,
  xlsx,
  xls,
  ods,
  media,  // transcribed audio or video
};

struct FileFormat {
  std::string_view extension;  // lower-case, without the dot
  Extractor extractor;
  bool code = false;             // source code or configuration
  bool stub_when_empty = false;  // a document that yields no text still gets a metadata stub
  bool audio_only = false;       // media with no picture
  std::string_view document_type;  // "" when the type comes from elsewhere
};

// The row of a lower-cased extension, or null for a format the system never
// indexes.
const FileFormat* find_format(std::string_view lower_extension);

}  // namespace vault
