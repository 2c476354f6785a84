/*
 * Checks how text is cut into chunks for indexing, first by word counts, then by white space
 * handling and last by byte size. The helpers build documents of numbered, distinct words, so that
 * joining the chunks again shows any word lost, repeated or moved. The expected sizes follow from
 * merging paragraphs up to 100 words and cutting a paragraph of more than 150 words into pieces of
 * 80.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingestion/index/chunker.hpp"
#include "util/text.hpp"

namespace {

using ingestion::chunk_text;

// A paragraph of n distinct words w<start>..w<start+n-1>.
std::string paragraph(int n, int& next) {
  // The counter belongs to the caller and runs on across paragraphs, so no word occurs twice in a
  // document. With next at 3, two words give "w3 w4" and leave it at 5.
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(next++);
  return out;
}

// Paragraphs of the given word counts joined by "\n\n".
std::string document(const std::vector<int>& counts) {
  std::string out;
  int next = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) out += (i ? "\n\n" : "") + paragraph(counts[i], next);
  return out;
}

std::vector<std::size_t> word_counts(const std::vector<std::string>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(util::split_white_space(c).size());
  return out;
}

TEST(ChunkText, ChunkSizesFollowParagraphs) {
  struct Case {
    std::vector<int> paragraphs;
    std::vector<std::size_t> chunks;
  };
  // Paragraphs join while the sum stays within 100: 60 and 40 fill a chunk, and one more word
  // starts another. A single paragraph may reach 150 and stay whole, but 151 is cut into 80 and
  // 71. The remainder of a cut paragraph takes in nothing that follows, so 200 and then 5 end in
  // 40 and 5.
  const Case cases[] = {
      {{60, 40}, {100}},
      {{60, 40, 1}, {100, 1}},
      {{30, 20, 15, 30}, {95}},
      {{150}, {150}},
      {{151}, {80, 71}},
      {{160}, {80, 80}},
      {{400}, {80, 80, 80, 80, 80}},
      {{30, 120, 10}, {30, 120, 10}},
      {{50, 200}, {50, 80, 80, 40}},
      {{50, 200, 5}, {50, 80, 80, 40, 5}},
      {{101}, {101}},
      {{99, 1, 1}, {100, 1}},
  };
  for (const Case& c : cases) {
    const std::string text = document(c.paragraphs);
    SCOPED_TRACE(::testing::PrintToString(c.paragraphs));
    const auto chunks = chunk_text(text);
    EXPECT_EQ(word_counts(chunks), c.chunks);
    // Every word exactly once, in order, single spaces, no overlap.
    std::string joined;
    // One space is put between chunks, as between words, so the result must equal the words of the
    // source joined the same way.
    for (const auto& chunk : chunks) joined += (joined.empty() ? "" : " ") + chunk;
    std::string words;
    for (auto w : util::split_white_space(text)) words += (words.empty() ? "" : " ") + std::string(w);
    EXPECT_EQ(joined, words);
  }
}

TEST(ChunkText, WhiteSpaceAndParagraphBreaks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chunks;
  };
  // Words come out joined by single spaces whatever stood between them, and paragraphs without
  // words leave no trace. A text with no words gives no chunks at all, not one empty chunk.
  const Case cases[] = {
      {"empty", "", {}},
      {"white space only", " \t \r\n \u3000", {}},
      {"line feeds only", "\n\n\n\n\n", {}},
      {"two line feeds", "alpha\n\nbeta", {"alpha beta"}},
      {"three line feeds", "alpha\n\n\nbeta", {"alpha beta"}},
      {"four line feeds", "alpha\n\n\n\nbeta", {"alpha beta"}},
      {"mixed white space in a paragraph", "a\nb\tc d    e", {"a b c d e"}},
      {"no-break and ideographic spaces separate", "a\u00a0b\u3000c", {"a b c"}},
      {"zero-width space does not separate", "a\u200bb c", {"a\u200bb c"}},
      {"surrounding white space", "  \n lead and trail \t\n", {"lead and trail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_text(c.text), c.chunks);
  }
}

// "\r\n\r\n" holds no "\n\n": the whole text is one paragraph.
TEST(ChunkText, CarriageReturnBlankLinesDoNotSplitParagraphs) {
  std::string small, large;
  for (int i = 0; i < 30; ++i) small += "word" + std::to_string(i) + (i % 10 == 9 ? "\r\n\r\n" : " ");
  // Three paragraphs of ten words would merge into 30 as well, so this mainly shows that the line
  // ends separate words. The larger text below tells one paragraph from two.
  EXPECT_EQ(word_counts(chunk_text(small)), (std::vector<std::size_t>{30}));
  // Two 60-word halves would merge into 100+ only as one paragraph: 120 words stay one chunk.
  for (int i = 0; i < 120; ++i) large += "word" + std::to_string(i) + (i == 59 ? "\r\n\r\n" : " ");
  // Read as two paragraphs, 60 and 60 would pass 100 together and stay apart as two chunks.
  EXPECT_EQ(word_counts(chunk_text(large)), (std::vector<std::size_t>{120}));
  std::string longer = large;
  for (int i = 120; i < 200; ++i) longer += "word" + std::to_string(i) + " ";
  // At 200 words the single paragraph is past 150 and is cut into 80, 80 and 40. Split at the
  // break it would have given 60 and 140.
  EXPECT_EQ(word_counts(chunk_text(longer)), (std::vector<std::size_t>{80, 80, 40}));
}

TEST(ChunkText, LongRunsAreCutSoNoChunkPassesTheByteBound) {
  // One "word" of 300,000 characters, two bytes each in places, and a
  // paragraph of 120 words of 900 characters: within the word limits, over
  // the byte bound together.
  std::string run;
  // Each round adds three characters in four bytes, 400,000 bytes in all. A cut at a fixed byte
  // count could fall inside the two-byte character.
  for (int i = 0; i < 100'000; ++i) run += "a\u00e9z";
  std::string wide;
  // That is 120 * 900 bytes and 119 spaces, 108,119 bytes in one paragraph that the word limit of
  // 150 would leave whole.
  for (int i = 0; i < 120; ++i) wide += (i ? " " : "") + std::string(900, static_cast<char>('a' + i % 26));
  for (const std::string& text : {run, wide, "short words\n\n" + run + "\n\nand a tail"}) {
    const auto chunks = chunk_text(text);
    ASSERT_GT(chunks.size(), 1u);
    std::string joined;
    for (const auto& chunk : chunks) {
      EXPECT_LE(chunk.size(), ingestion::kMaxChunkBytes);
      // A chunk cut within a character would fail here.
      EXPECT_TRUE(util::is_valid_utf8(chunk));
      for (std::string_view word : util::split_white_space(chunk)) EXPECT_LE(util::char_count(word), ingestion::kMaxWordChars);
      // No space goes between chunks, since a cut may lie in the middle of a word. White space is
      // therefore taken out of both sides before they are compared.
      joined += chunk;
    }
    // Nothing lost: the text without white space, in order.
    std::string bare, joined_bare;
    for (std::string_view w : util::split_white_space(text)) bare += w;
    for (std::string_view w : util::split_white_space(joined)) joined_bare += w;
    EXPECT_EQ(joined_bare, bare);
  }
}

}  // namespace
