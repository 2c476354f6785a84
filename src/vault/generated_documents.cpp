/*
 * Reduces the last two path components to lower-case words and looks for telling ones. Whole words
 * are compared, so "/docs/Jobs/My_CV-2024.pdf" becomes "jobs my cv 2024 pdf" and matches, while
 * "cv2024.pdf" does not.
 */
#include "vault/generated_documents.hpp"

#include <array>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace vault {

bool is_likely_generated_document(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    // Empty pieces from leading, doubled or trailing slashes are dropped, so they cannot take the
    // place of the file or folder name.
    if (end > start) pieces.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string joined;
  // A path of a single piece has no folder to add.
  const std::size_t first = pieces.size() >= 2 ? pieces.size() - 2 : 0;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += pieces[i];
  }
  const std::string lower = util::to_lower(joined);
  std::string spaced;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const char32_t cp = util::next_code_point(lower, pos);
    util::append_utf8(spaced, util::is_alphanumeric(cp) ? cp : U' ');
  }
  const auto words = util::split_white_space(spaced);
  static constexpr std::array<std::string_view, 6> kWords = {"cv", "cvs", "resume", "resumes", "coverletter",
                                                             "applications"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (auto w : kWords) {
      if (words[i] == w) return true;
    }
    // Folder and file words form one sequence, so "cover/letter.pdf" matches as well. The bound
    // check keeps a final "cover" from reading past the end.
    if (words[i] == "cover" && i + 1 < words.size() && (words[i + 1] == "letter" || words[i + 1] == "letters")) {
      return true;
    }
  }
  return false;
}

}  // namespace vault
