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
std::vector<std::string> chunk_text(std::string_view text);

}  // namespace ingestion
