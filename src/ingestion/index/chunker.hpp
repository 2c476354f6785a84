#pragma once
// Cutting a document's text into the passages that become its searchable
// chunks. Pure: no state, no failure.
#include <string>
#include <string_view>
#include <vector>

namespace ingestion {

// Paragraphs (separated by "\n\n") are merged while a chunk stays at most 100
// words; a paragraph of more than 150 words is cut into pieces of 80 words;
// one of 101 to 150 words is a chunk of its own. Words (runs of characters
// other than Unicode white space) are joined by single spaces. Empty when the
// text holds no word.
//
// Bytes bound both: a word of more than kMaxWordChars characters is cut into
// pieces of that many (at character boundaries), and a chunk that would pass
// kMaxChunkBytes ends before the word that would pass it. One long run of
// text (a document of one 200 MB "word") thus never becomes one giant chunk.
std::vector<std::string> chunk_text(std::string_view text);

// For tests: not for other modules.
inline constexpr std::size_t kMaxWordChars = 1000;
inline constexpr std::size_t kMaxChunkBytes = 8192;

}  // namespace ingestion
