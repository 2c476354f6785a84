/*
 * Turns UTF-8 text into the token ids a BERT encoder reads, following the settings of a
 * tokenizer.json. from_json checks that file and copies what it needs into a tokenizer, refusing
 * kinds of normalizer, pre-tokenizer or post-processor it does not implement. encode then runs
 * text through normalize, pre_tokenize and word_piece, and puts the fixed prefix and suffix ids
 * around the result. Text is held as UTF-32 between those steps, so lengths and positions count
 * code points, and goes back to UTF-8 only for vocabulary lookups.
 */
#include "embedding/tokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <fmt/format.h>

#include "platform/secure_file.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace embedding {

namespace {

// tokenizer.json holds a vocabulary object of some 30,000 keys: the tree-map
// form reads it in n log n, where the insertion-ordered form is quadratic.
using Json = nlohmann::json;

[[nodiscard]] std::expected<Json, std::string> parse_tokenizer_json(std::string_view text) {
  auto parsed = util::parse_json_bounded<Json>(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  return std::move(*parsed);
}

bool is_bert_white_space(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Other-category characters (Cc, Cf, Cs, Co, Cn) except the three that count
// as white space.
bool is_bert_control(char32_t c) {
  // normalize drops control characters before it looks for white space, so without this exemption
  // "a\tb" would become the single word "ab".
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// ASCII punctuation counts even where Unicode calls it a symbol ($, +, <, ^, |).
bool is_bert_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Kana and Hangul lie outside these ranges, so words in them are not split character by character.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Decomposes to NFD and drops the non-spacing marks: é (U+00E9) becomes e + U+0301, and only the e
// is kept. The result stays decomposed, so a Hangul syllable comes out as its separate jamo. If
// ICU reports an error, the text is returned unchanged.
std::u32string strip_accents(const std::u32string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
  const icu::UnicodeString decomposed = nfd->normalize(source, status);
  if (U_FAILURE(status)) return text;
  std::u32string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // The index counts UTF-16 units, so a character above U+FFFF moves it by two.
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Full lower-case mapping of each character on its own (no context), so that
// a capital sigma always becomes σ as in the reference tokenizer.
void append_lower(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  UChar source[2];
  int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  // The mapping can be longer than its input: İ (U+0130) gives i + U+0307, hence a buffer and a
  // loop rather than one character. On an error or a result that does not fit, the character is
  // kept as it was.
  const int32_t n = u_strToLower(lowered, 8, source, length, "", &status);
  if (U_FAILURE(status) || n > 8) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 l;
    U16_NEXT_UNSAFE(lowered, i, l);
    out.push_back(static_cast<char32_t>(l));
  }
}

[[nodiscard]] std::expected<std::int32_t, std::string> token_id(const Json& vocab, const std::string& token) {
  auto it = vocab.find(token);
  if (it == vocab.end() || !it->is_number_integer()) return std::unexpected(fmt::format("token '{}' is not in the vocabulary", token));
  return it->get<std::int32_t>();
}

// An entry in the post-processor's own table is used only when it holds exactly one integer id; in
// every other case the name is looked up in the vocabulary, and only a miss there is an error.
[[nodiscard]] std::expected<std::int32_t, std::string> special_token_id(const Json& special_tokens, const Json& vocab,
                                                                        const std::string& name) {
  if (special_tokens.is_object()) {
    auto it = special_tokens.find(name);
    if (it != special_tokens.end() && it->contains("ids") && (*it)["ids"].is_array() && (*it)["ids"].size() == 1 &&
        (*it)["ids"][0].is_number_integer()) {
      return (*it)["ids"][0].get<std::int32_t>();
    }
  }
  return token_id(vocab, name);
}

}  // namespace

std::expected<WordPieceTokenizer, std::string> WordPieceTokenizer::from_json(std::string_view json_text,
                                                                             std::size_t max_length) {
  auto parsed = parse_tokenizer_json(json_text);
  if (!parsed) return std::unexpected("tokenizer.json is not valid JSON: " + parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return std::unexpected("tokenizer.json is not a JSON object");
  // The least that can work is one prefix token, one piece and one suffix token. The check at the
  // end repeats this with the real number of special tokens.
  if (max_length < 3) return std::unexpected("maximum sequence length is too small");

  WordPieceTokenizer tok;
  tok.max_length_ = max_length;
  // The JSON accessors below throw on a missing key or a wrong type; the catch turns that into an
  // error result, so a malformed file does not raise an exception in the caller.
  try {
    const Json& model = root.at("model");
    if (model.contains("type") && model["type"] != "WordPiece") {
      return std::unexpected(fmt::format("unsupported tokenizer model '{}'", model["type"].dump()));
    }
    const Json& vocab = model.at("vocab");
    if (!vocab.is_object() || vocab.empty()) return std::unexpected("tokenizer.json has no WordPiece vocabulary");
    tok.vocab_.reserve(vocab.size());
    for (const auto& [token, id] : vocab.items()) {
      if (!id.is_number_integer()) return std::unexpected(fmt::format("vocabulary entry '{}' has no integer id", token));
      tok.vocab_.emplace(token, id.get<std::int32_t>());
    }
    // The unknown token has to be in the vocabulary, because word_piece falls back on its id for
    // words it cannot split.
    tok.unk_id_ = VTRY(token_id(vocab, model.value("unk_token", std::string("[UNK]"))));
    tok.continuing_prefix_ = model.value("continuing_subword_prefix", std::string("##"));
    tok.max_input_chars_per_word_ = model.value("max_input_chars_per_word", std::size_t{100});

    // A missing normalizer and an explicit null both arrive here as null, which switches every
    // normalization step off. A BertNormalizer that leaves settings out gets them switched on
    // instead.
    const Json& normalizer = root.value("normalizer", Json());
    if (normalizer.is_null()) {
      tok.clean_text_ = tok.handle_chinese_chars_ = tok.strip_accents_ = tok.lowercase_ = false;
    } else if (normalizer.value("type", std::string()) == "BertNormalizer") {
      tok.clean_text_ = normalizer.value("clean_text", true);
      tok.handle_chinese_chars_ = normalizer.value("handle_chinese_chars", true);
      tok.lowercase_ = normalizer.value("lowercase", true);
      const Json& strip = normalizer.value("strip_accents", Json());
      // When strip_accents is null or absent it follows lowercase, so an uncased model also loses
      // its accents.
      tok.strip_accents_ = strip.is_boolean() ? strip.get<bool>() : tok.lowercase_;
    } else {
      return std::unexpected(fmt::format("unsupported normalizer {}", normalizer.value("type", Json()).dump()));
    }

    const Json& pre = root.value("pre_tokenizer", Json());
    if (!pre.is_object() || pre.value("type", std::string()) != "BertPreTokenizer") {
      return std::unexpected(fmt::format("unsupported pre-tokenizer {}", pre.is_object() ? pre.value("type", Json()).dump() : pre.dump()));
    }

    const Json& post = root.value("post_processor", Json());
    const std::string post_type = post.is_object() ? post.value("type", std::string()) : std::string();
    if (post_type == "TemplateProcessing") {
      const Json& special = post.value("special_tokens", Json());
      bool after_sequence = false;
      // The template is flattened around its Sequence entry: with [CLS], Sequence, [SEP], the
      // first id goes to the prefix and the last to the suffix.
      for (const Json& piece : post.at("single")) {
        if (piece.contains("Sequence")) {
          after_sequence = true;
        } else if (piece.contains("SpecialToken")) {
          const std::int32_t id = VTRY(special_token_id(special, vocab, piece["SpecialToken"].at("id").get<std::string>()));
          (after_sequence ? tok.suffix_ids_ : tok.prefix_ids_).push_back(id);
        }
      }
    } else if (post_type == "BertProcessing") {
      // cls and sep are pairs of token and id, so index 1 is the id; it is taken as given, without
      // a vocabulary lookup.
      tok.prefix_ids_.push_back(post.at("cls").at(1).get<std::int32_t>());
      tok.suffix_ids_.push_back(post.at("sep").at(1).get<std::int32_t>());
    } else if (post.is_null()) {
      tok.prefix_ids_.push_back(VTRY(token_id(vocab, "[CLS]")));
      tok.suffix_ids_.push_back(VTRY(token_id(vocab, "[SEP]")));
    } else {
      return std::unexpected(fmt::format("unsupported post-processor '{}'", post_type));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("malformed tokenizer.json: ") + e.what());
  }
  // encode subtracts both counts from max_length in unsigned arithmetic and relies on this check:
  // the budget can neither wrap around nor be zero.
  if (tok.prefix_ids_.size() + tok.suffix_ids_.size() >= max_length) {
    return std::unexpected("maximum sequence length leaves no room for text");
  }
  return tok;
}

std::expected<WordPieceTokenizer, std::string> WordPieceTokenizer::load(const std::filesystem::path& path,
                                                                        std::size_t max_length) {
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().message()));
  return from_json(*text, max_length);
}

std::u32string WordPieceTokenizer::normalize(std::string_view text) const {
  std::u32string current;
  current.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = util::next_code_point(text, pos);
    if (clean_text_) {
      // Dropped characters leave no space behind, so a word with a soft hyphen inside stays one
      // word.
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
      if (is_bert_white_space(c)) {
        current.push_back(U' ');
        continue;
      }
    }
    // The added spaces make pre_tokenize return each ideograph as a word of its own: "ab中国" gives
    // "ab", "中" and "国".
    if (handle_chinese_chars_ && is_cjk_ideograph(c)) {
      current.push_back(U' ');
      current.push_back(c);
      current.push_back(U' ');
      continue;
    }
    current.push_back(c);
  }
  if (strip_accents_) {
    // ASCII text has nothing to decompose and no marks to remove, so the ICU pass is skipped with
    // the same result.
    bool ascii = true;
    for (char32_t c : current) ascii = ascii && c < 0x80;
    if (!ascii) current = strip_accents(current);
  }
  if (lowercase_) {
    std::u32string lowered;
    lowered.reserve(current.size());
    for (char32_t c : current) append_lower(c, lowered);
    current = std::move(lowered);
  }
  return current;
}

// Splits at white space, which is discarded, and at punctuation, where each mark is kept as a
// one-character word: "don't stop" gives "don", "'", "t" and "stop". Empty words are never
// emitted, so runs of spaces do no harm.
std::vector<std::u32string> WordPieceTokenizer::pre_tokenize(const std::u32string& normalized) const {
  std::vector<std::u32string> words;
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has an unspecified value; clearing it makes it a known empty start for
    // the next word.
    word.clear();
  };
  for (char32_t c : normalized) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      flush();
    } else if (is_bert_punctuation(c)) {
      flush();
      words.emplace_back(1, c);
    } else {
      word.push_back(c);
    }
  }
  flush();
  return words;
}

// Greedy longest-match-first; a word with any unmatched rest becomes one unknown token.
void WordPieceTokenizer::word_piece(const std::u32string& word, std::vector<std::int32_t>& out) const {
  // The cap also bounds the search below, which tries up to n(n + 1) / 2 candidates for n
  // characters: 5050 at the default of 100.
  if (word.size() > max_input_chars_per_word_) {
    out.push_back(unk_id_);
    return;
  }
  // out already holds the pieces of earlier words; this mark lets a failed word take back its own
  // pieces and no others.
  const std::size_t first = out.size();
  std::string candidate;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    // Shortens the candidate from the right until the vocabulary has it. With "un", "##aff" and
    // "##able" as the longest matches, "unaffable" is cut at 2, 5 and 9. Pieces after the first
    // carry the continuing prefix.
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate = continuing_prefix_;
      for (std::size_t i = start; i < end; ++i) util::append_utf8(candidate, word[i]);
      if (auto it = vocab_.find(std::string_view(candidate)); it != vocab_.end()) {
        out.push_back(it->second);
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      out.resize(first);
      out.push_back(unk_id_);
      return;
    }
    start = end;
  }
}

// Returns at most max_length_ ids. Text beyond the budget is cut off, possibly in the middle of a
// word, but the suffix ids are always kept. Text without any words gives just the prefix and
// suffix.
std::vector<std::int32_t> WordPieceTokenizer::encode(std::string_view text) const {
  const std::size_t budget = max_length_ - prefix_ids_.size() - suffix_ids_.size();
  std::vector<std::int32_t> pieces;
  for (const std::u32string& word : pre_tokenize(normalize(text))) {
    word_piece(word, pieces);
    // Later words could only add pieces that the resize below removes. The last word may still
    // overshoot the budget, which is why that resize is needed.
    if (pieces.size() >= budget) break;
  }
  if (pieces.size() > budget) pieces.resize(budget);
  std::vector<std::int32_t> ids;
  ids.reserve(pieces.size() + prefix_ids_.size() + suffix_ids_.size());
  ids.insert(ids.end(), prefix_ids_.begin(), prefix_ids_.end());
  ids.insert(ids.end(), pieces.begin(), pieces.end());
  ids.insert(ids.end(), suffix_ids_.begin(), suffix_ids_.end());
  return ids;
}

}  // namespace embedding
