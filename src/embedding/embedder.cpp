#include "embedding/embedder.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "embedding/sentence_model.hpp"
#include "platform/known_folders.hpp"
#include "util/console.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

// Scales to length 1 unless the sum of squares is at most the single-precision
// machine epsilon (the zero vector and near-zero vectors stay as they are).
void scale_to_unit_length(std::vector<float>& v) {
  float sum = 0.0f;
  for (float c : v) sum += c * c;
  if (sum > 1.1920929e-7f) {
    const float inv = 1.0f / std::sqrt(sum);
    for (float& c : v) c *= inv;
  }
}

ModelSlot& process_model_slot() {
  static ModelSlot slot(init_embedder);
  return slot;
}

// Tests and machines without network switch the first-use download off with
// VELMORANT_MODEL_DOWNLOAD=0; the model then loads only from files in place.
bool downloads_allowed() {
  const char* value = std::getenv("VELMORANT_MODEL_DOWNLOAD");
  return value == nullptr || std::string_view(value) != "0";
}

}  // namespace

const ModelResult& ModelSlot::get() {
  std::call_once(once_, [this] {
    result_.emplace(factory_());
    filled_.store(true, std::memory_order_release);
  });
  return *result_;
}

bool ModelSlot::filled() const { return filled_.load(std::memory_order_acquire); }

std::vector<float> fallback_embedding(std::string_view trimmed_text) {
  const util::Sha256Digest digest = util::sha256(trimmed_text);
  std::vector<float> v(kEmbeddingDimension);
  for (std::size_t i = 0; i < kEmbeddingDimension; ++i) {
    const float c = static_cast<float>(digest[i % digest.size()]) / 255.0f;
    v[i] = i % 2 == 1 ? -c : c;
  }
  scale_to_unit_length(v);
  return v;
}

EmbeddedText embed_text_marked_with(ModelSlot& slot, std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return {std::vector<float>(kEmbeddingDimension, 0.0f), false};

  std::string reason;
  const ModelResult& model = slot.get();
  if (!model) {
    reason = model.error();
  } else {
    const std::string input(trimmed);
    auto vectors = (*model)->embed(std::span<const std::string>(&input, 1));
    if (!vectors) {
      reason = "embed failed: " + vectors.error();
    } else if (vectors->empty()) {
      reason = "embed returned no vectors";
    } else {
      std::vector<float> v = std::move(vectors->front());
      scale_to_unit_length(v);
      return {std::move(v), false};
    }
  }
  if (slot.first_fallback()) util::console::err(fmt::format("Using fallback embedder: {}", reason));
  return {fallback_embedding(trimmed), true};
}

std::vector<float> embed_text_with(ModelSlot& slot, std::string_view text) {
  return embed_text_marked_with(slot, text).vector;
}

std::vector<float> embed_text(std::string_view text) { return embed_text_with(process_model_slot(), text); }

EmbeddedText embed_text_marked(std::string_view text) { return embed_text_marked_with(process_model_slot(), text); }

std::filesystem::path models_dir() {
  const std::filesystem::path base = platform::user_data_dir().value_or(std::filesystem::path("."));
  return base / "VelmorantVault" / "models";
}

ModelResult init_embedder() {
  const std::filesystem::path dir = models_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create model cache dir: " + ec.message());

  SentenceModelOptions options;
  options.cache_dir = dir;
  options.show_download_progress = true;
  options.allow_download = downloads_allowed();
  auto model = SentenceModel::create(options);
  if (!model) return std::unexpected("Failed to initialize embedding model: " + model.error());
  return std::shared_ptr<const EmbeddingModel>(std::move(*model));
}

std::vector<std::uint8_t> encode_embedding(std::span<const float> vector) {
  std::vector<std::uint8_t> bytes(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

std::optional<std::vector<float>> decode_embedding(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> v(bytes.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | bytes[i * 4 + b];
    v[i] = std::bit_cast<float>(bits);
  }
  return v;
}

}  // namespace ingestion
