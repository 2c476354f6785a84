#include "ingestion/formats/markup_text.hpp"

#include "util/text.hpp"

namespace ingestion {

namespace {
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
}  // namespace

std::string extract_rtf_text(std::string_view rtf) {
  std::string stripped;
  stripped.reserve(rtf.size());
  bool in_control = false;
  // Bytes are enough here: every character that matters is ASCII, and the
  // bytes of a multi-byte character are dropped or kept together.
  for (char c : rtf) {
    if (c == '\\') {
      in_control = true;
      continue;
    }
    if (!in_control) {
      if (c != '{' && c != '}') stripped.push_back(c);
      continue;
    }
    if (is_ascii_space(c)) {
      in_control = false;
    } else if (c == '{' || c == '}') {
      stripped.push_back(c);
      in_control = false;
    }
  }

  std::string out;
  std::size_t start = 0;
  while (start <= stripped.size()) {
    std::size_t end = stripped.find('\n', start);
    if (end == std::string::npos) end = stripped.size();
    const std::string_view line = util::trim(std::string_view(stripped).substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace ingestion
