#pragma once
// WordPiece tokenizer of BERT-style sentence models, configured by the model's
// tokenizer.json: the BERT normaliser (clean text, spacing around CJK
// ideographs, accent stripping, lower-casing), the BERT pre-tokeniser (split at
// white space, punctuation isolated), WordPiece with a continuation prefix and
// an unknown token, and the [CLS] ... [SEP] template of a single sentence.
//
// Immutable once created; encode() may be called from several threads at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace embedding {

class WordPieceTokenizer {
 public:
  // `max_length` bounds the whole sequence, the template's special tokens
  // included; longer inputs keep their first word pieces.
  [[nodiscard]] static std::expected<WordPieceTokenizer, std::string> from_json(std::string_view json_text,
                                                                                std::size_t max_length);
  [[nodiscard]] static std::expected<WordPieceTokenizer, std::string> load(const std::filesystem::path& path,
                                                                           std::size_t max_length);

  // Token ids of one sentence, template applied; never empty.
  std::vector<std::int32_t> encode(std::string_view text) const;

  // The two steps before WordPiece, visible for tests.
  std::u32string normalize(std::string_view text) const;
  std::vector<std::u32string> pre_tokenize(const std::u32string& normalized) const;

  std::size_t vocab_size() const { return vocab_.size(); }
  std::size_t max_length() const { return max_length_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void word_piece(const std::u32string& word, std::vector<std::int32_t>& out) const;

  std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>> vocab_;
  bool clean_text_ = true;
  bool handle_chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
  std::string continuing_prefix_ = "##";
  std::size_t max_input_chars_per_word_ = 100;
  std::int32_t unk_id_ = 0;
  // The template of one sentence: special token ids around the sequence.
  std::vector<std::int32_t> prefix_ids_;
  std::vector<std::int32_t> suffix_ids_;
  std::size_t max_length_ = 256;
};

}  // namespace embedding
