#include "embedding/sentence_model.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "util/expected.hpp"

namespace embedding {

namespace {
constexpr std::size_t kSentencesPerThread = 4;
constexpr std::size_t kMostBatchPieces = 4 * kBatchPieces;
}  // namespace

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
  std::vector<std::vector<std::int32_t>> ids;
  ids.reserve(texts.size());
  for (const std::string& text : texts) ids.push_back(tokenizer_.encode(text));
  std::vector<std::vector<float>> out(texts.size());
  // Texts go through the encoder together, a batch at a time: enough word
  // pieces per weight product to keep every core busy, few enough that the
  // activations stay small. With several encoder threads a batch also holds
  // a few whole sentences per thread where there are that many, so that each
  // thread takes sentences of its own, longest first: the last ones handed
  // out are short, and no thread is left with a long one while the others
  // wait.
  const int threads = encoder_threads();
  const std::size_t sentences = threads > 1 ? kSentencesPerThread * static_cast<std::size_t>(threads) : 0;
  std::vector<std::size_t> order(ids.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (threads > 1)
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ids[a].size() > ids[b].size(); });
  std::vector<std::span<const std::int32_t>> batch;
  std::vector<std::size_t> positions;  // where each of the batch's vectors goes
  std::size_t pieces = 0;
  auto flush = [&]() -> std::expected<void, std::string> {
    if (batch.empty()) return {};
    auto vectors = VTRY(encoder_.encode_batch(batch));
    for (std::size_t j = 0; j < vectors.size(); ++j) out[positions[j]] = std::move(vectors[j]);
    batch.clear();
    positions.clear();
    pieces = 0;
    return {};
  };
  // Word pieces from each text to the end: a rest too small to be a batch of
  // its own joins the one before it where it fits.
  std::vector<std::size_t> pieces_after(order.size() + 1, 0);
  for (std::size_t i = order.size(); i-- > 0;) pieces_after[i] = pieces_after[i + 1] + ids[order[i]].size();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::vector<std::int32_t>& sequence = ids[order[i]];
    batch.emplace_back(sequence);
    positions.push_back(order[i]);
    pieces += sequence.size();
    const std::size_t left = order.size() - i - 1;
    const bool rest_joins = left < sentences && pieces + pieces_after[i + 1] <= kMostBatchPieces;
    if (((pieces >= kBatchPieces && batch.size() >= sentences) && !rest_joins) || pieces >= kMostBatchPieces)
      VTRY_VOID(flush());
  }
  VTRY_VOID(flush());
  return out;
}

}  // namespace embedding
