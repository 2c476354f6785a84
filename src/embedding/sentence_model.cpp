#include "embedding/sentence_model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/expected.hpp"

namespace ingestion {

std::expected<std::shared_ptr<const SentenceModel>, std::string> SentenceModel::load(const std::filesystem::path& dir) {
  BertEncoder encoder = VTRY(BertEncoder::load(dir / "config.json", dir / "model.safetensors"));
  const std::size_t max_length =
      std::min<std::size_t>(kMaxSequenceTokens, static_cast<std::size_t>(encoder.config().max_position_embeddings));
  WordPieceTokenizer tokenizer = VTRY(WordPieceTokenizer::load(dir / "tokenizer.json", max_length));
  return std::shared_ptr<const SentenceModel>(new SentenceModel(std::move(tokenizer), std::move(encoder)));
}

std::expected<std::shared_ptr<const SentenceModel>, std::string> SentenceModel::create(
    const SentenceModelOptions& options) {
  const std::filesystem::path dir = options.cache_dir / options.source.name;
  if (!model_files_present(options.source, dir)) {
    if (!options.allow_download) {
      return std::unexpected(fmt::format("model files of {} are missing in {} and downloads are switched off",
                                         options.source.name, dir.string()));
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    VTRY_VOID(download_model_files(options.source, dir, options.show_download_progress));
  }
  return load(dir);
}

std::expected<std::vector<std::vector<float>>, std::string> SentenceModel::embed(
    std::span<const std::string> texts) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    const std::vector<std::int32_t> ids = tokenizer_.encode(text);
    out.push_back(VTRY(encoder_.encode(ids)));
  }
  return out;
}

}  // namespace ingestion
