#include "ingestion/index/chunker.hpp"

#include <algorithm>
#include <span>

#include "util/text.hpp"

namespace ingestion {

namespace {

constexpr std::size_t kMergeLimit = 100;
constexpr std::size_t kLongParagraph = 150;
constexpr std::size_t kPieceSize = 80;

// Chunks of the words joined by single spaces, each at most kMaxChunkBytes
// (one chunk unless the words are long).
void emit_words(std::span<const std::string_view> words, std::vector<std::string>& chunks) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty() && out.size() + 1 + w.size() > kMaxChunkBytes) {
      chunks.push_back(std::move(out));
      out.clear();
    }
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  if (!out.empty()) chunks.push_back(std::move(out));
}

// The paragraph's words, those of more than kMaxWordChars characters cut into
// pieces of that many.
std::vector<std::string_view> bounded_words(std::string_view paragraph) {
  std::vector<std::string_view> out;
  for (std::string_view word : util::split_white_space(paragraph)) {
    while (word.size() > kMaxWordChars) {  // bytes ≥ characters: a short word is never cut
      std::size_t pos = 0;
      for (std::size_t n = 0; n < kMaxWordChars && pos < word.size(); ++n) util::next_code_point(word, pos);
      if (pos >= word.size()) break;
      out.push_back(word.substr(0, pos));
      word.remove_prefix(pos);
    }
    out.push_back(word);
  }
  return out;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text) {
  std::vector<std::string> chunks;
  std::vector<std::string_view> pending;
  const auto emit_pending = [&] {
    if (pending.empty()) return;
    emit_words(pending, chunks);
    pending.clear();
  };

  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find("\n\n", start), text.size());
    // Splitting at white space also trims the paragraph.
    const std::vector<std::string_view> words = bounded_words(text.substr(start, end - start));
    start = end + 2;
    if (words.empty()) continue;

    if (words.size() > kLongParagraph) {
      emit_pending();
      for (std::size_t i = 0; i < words.size(); i += kPieceSize) {
        emit_words(std::span(words).subspan(i, std::min(kPieceSize, words.size() - i)), chunks);
      }
    } else if (pending.size() + words.size() <= kMergeLimit) {
      pending.insert(pending.end(), words.begin(), words.end());
    } else {
      emit_pending();
      pending = words;
    }
  }
  emit_pending();
  return chunks;
}

}  // namespace ingestion
