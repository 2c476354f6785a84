/*
 * Walks the text paragraph by paragraph, holding the words of short neighbours in a pending list
 * that is flushed before anything that does not fit, so chunks come out in text order.
 */
#include "ingestion/chunker.hpp"

#include <algorithm>
#include <span>

#include "util/text.hpp"

namespace ingestion {

namespace {

constexpr std::size_t kMergeLimit = 100;
constexpr std::size_t kLongParagraph = 150;
constexpr std::size_t kPieceSize = 80;

std::string join_words(std::span<const std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text) {
  std::vector<std::string> chunks;
  std::vector<std::string_view> pending;
  const auto emit_pending = [&] {
    if (pending.empty()) return;
    chunks.push_back(join_words(pending));
    pending.clear();
  };

  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further separator find gives npos, which min turns into the text's end; start then
    // passes text.size() and the loop stops.
    const std::size_t end = std::min(text.find("\n\n", start), text.size());
    // Splitting at white space also trims the paragraph.
    const std::vector<std::string_view> words = util::split_white_space(text.substr(start, end - start));
    start = end + 2;
    if (words.empty()) continue;

    if (words.size() > kLongParagraph) {
      emit_pending();
      // 170 words give pieces of 80, 80 and 10; the short rest is not merged with the next
      // paragraph.
      for (std::size_t i = 0; i < words.size(); i += kPieceSize) {
        chunks.push_back(join_words(std::span(words).subspan(i, std::min(kPieceSize, words.size() - i))));
      }
    } else if (pending.size() + words.size() <= kMergeLimit) {
      pending.insert(pending.end(), words.begin(), words.end());
    } else {
      // With 60 words pending, a paragraph of 50 starts afresh, since 110 exceeds the limit.
      emit_pending();
      pending = words;
    }
  }
  emit_pending();
  return chunks;
}

}  // namespace ingestion
