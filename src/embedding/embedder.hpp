#pragma once
// Sentence embedding: text in, 384-component vector out, for chunks as well
// as search queries, so both meet in one vector space. The model is created
// once per process (the model slot); when it cannot be created or fails on a
// text, a vector derived from the text's SHA-256 digest takes its place, so
// ingestion and search always go on.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace embedding {

inline constexpr std::string_view kEmbeddingModelName = "all-MiniLM-L6-v2";

// A sentence-embedding model. Implementations are immutable once created and
// safe to call from several threads at once.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  // One vector per text, in order, not yet scaled to length 1.
  [[nodiscard]] virtual std::expected<std::vector<std::vector<float>>, std::string> embed(
      std::span<const std::string> texts) const = 0;
};

using ModelResult = util::Expected<std::shared_ptr<const EmbeddingModel>, std::string>;

// Holds the model or the error text of its one creation. The first get()
// runs the factory; callers that arrive meanwhile wait for it, and every later
// call sees the same result, failures included (never retried).
class ModelSlot {
 public:
  using Factory = std::function<ModelResult()>;
  explicit ModelSlot(Factory factory);
  ~ModelSlot();
  const ModelResult& get();
  bool filled() const;
  // True the first time only: the fallback is reported once per slot (the
  // program has one slot, so once per process), not once per chunk.
  bool first_fallback() { return !fallback_reported_.exchange(true); }

  // Gathers the texts of callers on several threads into shared encoder
  // passes (embed_texts_with).
  class SharedPasses;
  SharedPasses& shared_passes() { return *passes_; }

 private:
  Factory factory_;
  std::unique_ptr<SharedPasses> passes_;
  std::atomic<bool> fallback_reported_{false};
  std::once_flag once_;
  std::optional<ModelResult> result_;
  std::atomic<bool> filled_{false};
};

// A text's vector and whether it is the hash stand-in (no model): such
// vectors match only exact repeats of a text, any two others score about 0.77.
struct EmbeddedText {
  std::vector<float> vector;
  bool stand_in = false;
};

// The vector of `text`, telling whether the stand-in was used; never fails.
// White space around the text is ignored; an empty text gives 384 zeros
// without touching the model. Uses the process-wide model slot, filled
// through init_embedder().
EmbeddedText embed_text_marked(std::string_view text);

// The vectors of several texts, in order, each as embed_text gives it; never
// fails. Texts that other threads hand in meanwhile go through the encoder
// in the same pass, so files indexed side by side share its products.
std::vector<std::vector<float>> embed_texts(std::span<const std::string> texts);

// <user data folder>/VelmorantVault/models ("./VelmorantVault/models" when no
// home is known); independent of VELMORANT_CONFIG_DIR.
std::filesystem::path models_dir();

// The stored form of a vector: each component as a little-endian IEEE 754
// single, in order, no header.
std::vector<std::uint8_t> encode_embedding(std::span<const float> vector);
// Nothing when the length is below 4 or not a multiple of 4.
std::optional<std::vector<float>> decode_embedding(std::span<const std::uint8_t> bytes);

// For tests: not for other modules.
inline constexpr std::size_t kEmbeddingDimension = 384;
// The vector of embed_text_marked alone.
std::vector<float> embed_text(std::string_view text);
// The same with a given slot (tests, tools that bring their own model).
std::vector<float> embed_text_with(ModelSlot& slot, std::string_view text);
EmbeddedText embed_text_marked_with(ModelSlot& slot, std::string_view text);
// embed_texts with a given slot.
std::vector<std::vector<float>> embed_texts_with(ModelSlot& slot, std::span<const std::string> texts);
// Creates the model cache folder and the all-MiniLM-L6-v2 model in it,
// downloading its files when they are missing. Only the model slot calls it.
ModelResult init_embedder();
// The stand-in vector of a (trimmed) text: component i is byte i mod 32 of
// the text's SHA-256 digest over 255, negated for odd i, scaled to length 1.
std::vector<float> fallback_embedding(std::string_view trimmed_text);

}  // namespace embedding
