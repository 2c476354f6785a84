/*
 * Cuts a Markdown text into its YAML block and body, joins such parts again, and writes a text to
 * disk only when the bytes differ. The functions share no state. The mirror writers build YAML
 * lines with markdown_text, join them with a body and pass the result to write_file_if_changed;
 * the profile readers go the other way through split_front_matter, which returns copies, so the
 * parts outlive the input.
 */
#include "mirrors/front_matter.hpp"

#include <fstream>
#include <iterator>

#include "platform/secure_file.hpp"
#include "util/text.hpp"
#include "util/yaml.hpp"

namespace mirrors {

std::expected<FrontMatterParts, FrontMatterFault> split_front_matter(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!util::is_white_space(util::next_code_point(text, next))) break;
    pos = next;
  }
  const std::string_view opened = text.substr(pos);
  if (!opened.starts_with("---")) return std::unexpected(FrontMatterFault::NoOpening);
  const std::string_view rest = opened.substr(3);
  // The line feed form is searched through the whole text before the CRLF form is tried. For
  // "---\na: 1\n---\nbody" the first form matches at offset 5 of `rest`, giving "a: 1" and "body".
  // A closing line without a line break after it does not count.
  for (const std::string_view close : {std::string_view("\n---\n"), std::string_view("\r\n---\r\n")}) {
    const std::size_t at = rest.find(close);
    if (at == std::string_view::npos) continue;
    return FrontMatterParts{std::string(util::trim(rest.substr(0, at))),
                            std::string(util::trim(rest.substr(at + close.size())))};
  }
  return std::unexpected(FrontMatterFault::NoClosing);
}

std::string join_front_matter(std::string_view yaml_lines, std::string_view body) {
  std::string text = "---\n";
  text += yaml_lines;
  if (!yaml_lines.ends_with('\n')) text += '\n';
  text += "---\n\n";
  text += body;
  return text;
}

}  // namespace mirrors

namespace mirrors {

std::expected<bool, std::string> write_file_if_changed(const std::filesystem::path& path, std::string_view text) {
  {
    // The inner scope closes this reader before the file is replaced below.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && current == text) return false;
    }
  }
  // Through a temp sibling and a rename, so the watcher and the user's editor
  // never read a half-written file.
  if (auto written = platform::write_file_synced(path, text, platform::FileMode::Normal); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace mirrors

namespace mirrors {

std::string markdown_text(std::string_view text) { return util::yaml::mirror_scalar(text); }

std::string slugify(std::string_view text) {
  const std::string lower = util::to_lower(text);
  std::string mapped;
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(lower, pos);
    // Only white space is merged later, not these underscores: "Plan: Q3" maps to "plan_ q3" and
    // ends as "plan__q3".
    if (cp == U' ' || util::is_alphanumeric(cp)) {
      mapped.append(lower, start, pos - start);
    } else {
      mapped += '_';
    }
  }
  std::string slug;
  for (const auto piece : util::split_white_space(mapped)) {
    if (!slug.empty()) slug += '_';
    slug += piece;
  }
  return slug;
}

}  // namespace mirrors
