#pragma once
// The in-project sentence-embedding engine: WordPiece tokenizer + BERT encoder
// + mean pooling, loaded from a model folder holding tokenizer.json,
// config.json and model.safetensors.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "embedding/embedder.hpp"
#include "embedding/encoder.hpp"
#include "embedding/model_download.hpp"
#include "embedding/tokenizer.hpp"

namespace embedding {

struct SentenceModelOptions {
  std::filesystem::path cache_dir;  // the model's files live in cache_dir / source.name
  ModelSource source = all_minilm_l6_v2_source();
  bool show_download_progress = false;
  bool allow_download = true;
};

class SentenceModel final : public EmbeddingModel {
 public:
  // Loads the model from its folder; downloads the files first when any is
  // missing. The error is the engine's text.
  [[nodiscard]] static std::expected<std::shared_ptr<const SentenceModel>, std::string> create(
      const SentenceModelOptions& options);
  // Loads from a folder that already holds the three files.
  [[nodiscard]] static std::expected<std::shared_ptr<const SentenceModel>, std::string> load(
      const std::filesystem::path& dir);

  [[nodiscard]] std::expected<std::vector<std::vector<float>>, std::string> embed(
      std::span<const std::string> texts) const override;

  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }
  const BertEncoder& encoder() const { return encoder_; }

 private:
  SentenceModel(WordPieceTokenizer tokenizer, BertEncoder encoder)
      : tokenizer_(std::move(tokenizer)), encoder_(std::move(encoder)) {}
  WordPieceTokenizer tokenizer_;
  BertEncoder encoder_;
};

// For tests: not for other modules.
// Sentence models read at most this many tokens, [CLS] and [SEP] included.
inline constexpr std::size_t kMaxSequenceTokens = 256;
// Word pieces encoded together in one pass of embed(): at least this many
// where the texts hold them, and with several encoder threads at least
// kSentencesPerThread sentences per thread (sentence_model.cpp), unless that
// passes kMostBatchPieces.
inline constexpr std::size_t kBatchPieces = 2048;

}  // namespace embedding
