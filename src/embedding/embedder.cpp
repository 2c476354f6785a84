/*
 * Turns texts into unit-length vectors and converts vectors to and from their stored bytes. Both
 * the single-text and the several-text functions end in embed_texts_marked_with, which trims the
 * input, asks the slot for its model and falls back to hash-derived vectors when the model is
 * absent or fails. Several-text calls first pass through SharedPasses, where one waiting thread
 * encodes for the others; single-text calls go straight to the model. The slot is the shared
 * state: its model is created on first need, and that outcome serves every later call.
 */
#include "embedding/embedder.hpp"

#include <bit>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "embedding/sentence_model.hpp"
#include "platform/known_folders.hpp"
#include "util/console.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"

namespace embedding {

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

// Building the slot only stores the factory; init_embedder runs at the first get(), so a process
// that embeds nothing never loads the model.
ModelSlot& process_model_slot() {
  static ModelSlot slot(init_embedder);
  return slot;
}

// Tests and machines without network switch the first-use download off with
// VELMORANT_MODEL_DOWNLOAD=0; the model then loads only from files in place.
bool downloads_allowed() {
  const char* value = std::getenv("VELMORANT_MODEL_DOWNLOAD");
  // Only the exact value "0" switches downloads off; an empty value or "false" leaves them on.
  return value == nullptr || std::string_view(value) != "0";
}

}  // namespace

const ModelResult& ModelSlot::get() {
  std::call_once(once_, [this] {
    result_.emplace(factory_());
    // Set after result_ is in place, with release order, so a thread that sees filled() return
    // true also sees the finished result.
    filled_.store(true, std::memory_order_release);
  });
  return *result_;
}

bool ModelSlot::filled() const { return filled_.load(std::memory_order_acquire); }

std::vector<float> fallback_embedding(std::string_view trimmed_text) {
  const util::Sha256Digest digest = util::sha256(trimmed_text);
  std::vector<float> v(kEmbeddingDimension);
  for (std::size_t i = 0; i < kEmbeddingDimension; ++i) {
    // The digest has 32 bytes, so the pattern repeats 12 times over 384 components. A byte of 255
    // gives 1.0 at an even index and -1.0 at an odd one before scaling. Signs depend on the
    // position alone, which is why unrelated texts still score high against each other.
    const float c = static_cast<float>(digest[i % digest.size()]) / 255.0f;
    v[i] = i % 2 == 1 ? -c : c;
  }
  scale_to_unit_length(v);
  return v;
}

namespace {

// One pass of the slot's model over `texts`, without the sharing between
// threads, telling for each text whether the stand-in was used.
std::vector<EmbeddedText> embed_texts_marked_with(ModelSlot& slot, std::span<const std::string> texts) {
  std::vector<EmbeddedText> out(texts.size());
  std::vector<std::string> inputs;
  std::vector<std::size_t> positions;  // where each input's vector goes
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view trimmed = util::trim(texts[i]);
    if (trimmed.empty()) {
      out[i] = {std::vector<float>(kEmbeddingDimension, 0.0f), false};
    } else {
      inputs.emplace_back(trimmed);
      positions.push_back(i);
    }
  }
  // Returning before slot.get() keeps blank input from triggering the model's creation.
  if (inputs.empty()) return out;

  std::string reason;
  const ModelResult& model = slot.get();
  if (!model) {
    reason = model.error();
  } else {
    auto vectors = (*model)->embed(inputs);
    if (!vectors) {
      reason = "embed failed: " + vectors.error();
    } else if (vectors->size() != inputs.size()) {
      reason = "embed returned no vectors";
    } else {
      for (std::size_t j = 0; j < inputs.size(); ++j) {
        scale_to_unit_length((*vectors)[j]);
        out[positions[j]] = {std::move((*vectors)[j]), false};
      }
      return out;
    }
  }
  if (slot.first_fallback()) util::console::err(fmt::format("Using fallback embedder: {}", reason));
  for (std::size_t j = 0; j < inputs.size(); ++j) out[positions[j]] = {fallback_embedding(inputs[j]), true};
  return out;
}

}  // namespace

EmbeddedText embed_text_marked_with(ModelSlot& slot, std::string_view text) {
  const std::string input(text);
  return std::move(embed_texts_marked_with(slot, std::span<const std::string>(&input, 1)).front());
}

// The first caller to find no pass running runs one for everything waiting
// (up to a bound), the others wait for their vectors.
class ModelSlot::SharedPasses {
 public:
  std::vector<std::vector<float>> embed(ModelSlot& slot, std::span<const std::string> texts) {
    // The request lives on this caller's stack while other threads hold a pointer to it; that
    // works because the caller does not leave the loop until done is set.
    Request request{texts, {}, false};
    util::MutexLock lock(mutex_);
    waiting_.push_back(&request);
    while (!request.done) {
      if (running_) {
        finished_.wait(lock);
        continue;
      }
      running_ = true;
      std::vector<Request*> taken;
      std::size_t count = 0;
      // Whole requests are taken in arrival order and never split. With 40, 20 and 10 texts
      // waiting, the pass takes 60 and leaves the 10, as 70 exceeds 64. The taken.empty() test
      // lets a single request of 200 through alone instead of blocking the queue forever.
      while (!waiting_.empty() && (taken.empty() || count + waiting_.front()->texts.size() <= kTextsPerPass)) {
        count += waiting_.front()->texts.size();
        taken.push_back(waiting_.front());
        waiting_.pop_front();
      }
      // Encoding runs unlocked so that other threads can queue up meanwhile; running_ keeps them
      // from starting a second pass. The owners of the taken requests do not touch them until done
      // is set under the lock.
      lock.unlock();
      std::vector<std::string> all;
      all.reserve(count);
      for (const Request* r : taken) all.insert(all.end(), r->texts.begin(), r->texts.end());
      std::vector<EmbeddedText> vectors = embed_texts_marked_with(slot, all);
      std::size_t next = 0;
      for (Request* r : taken) {
        for (std::size_t i = 0; i < r->texts.size(); ++i) r->out.push_back(std::move(vectors[next++].vector));
      }
      lock.lock();
      for (Request* r : taken) r->done = true;
      running_ = false;
      // All waiters must wake: some have their vectors, and one of the rest has to run the next
      // pass. The runner itself loops again if its own request was not among those taken.
      finished_.notify_all();
    }
    return std::move(request.out);
  }

 private:
  static constexpr std::size_t kTextsPerPass = 64;

  struct Request {
    std::span<const std::string> texts;
    std::vector<std::vector<float>> out;
    bool done;
  };

  util::Mutex mutex_;
  std::condition_variable_any finished_;
  std::deque<Request*> waiting_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
};

ModelSlot::ModelSlot(Factory factory) : factory_(std::move(factory)), passes_(std::make_unique<SharedPasses>()) {}

// Defined here because destroying passes_ needs the complete SharedPasses type, which the header
// only declares.
ModelSlot::~ModelSlot() = default;

std::vector<std::vector<float>> embed_texts_with(ModelSlot& slot, std::span<const std::string> texts) {
  return slot.shared_passes().embed(slot, texts);
}

std::vector<std::vector<float>> embed_texts(std::span<const std::string> texts) {
  return embed_texts_with(process_model_slot(), texts);
}

std::vector<float> embed_text_with(ModelSlot& slot, std::string_view text) {
  // Skips the shared queue, so a single text does not wait behind a running batch.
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
  // The slot keeps this error like any other result, so a folder that becomes writable later helps
  // only a new process.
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
    // Shifting the bit pattern makes the bytes independent of the machine's byte order: 1.0f is
    // 0x3F800000 and is stored as 00 00 80 3F.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

std::optional<std::vector<float>> decode_embedding(std::span<const std::uint8_t> bytes) {
  // An empty vector therefore encodes to no bytes but does not decode back. The component count is
  // not compared with kEmbeddingDimension; that check is left to the caller.
  if (bytes.size() < 4 || bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> v(bytes.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    // Starts at the last byte, the most significant one, so each shift moves the earlier bytes up
    // into place.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | bytes[i * 4 + b];
    v[i] = std::bit_cast<float>(bits);
  }
  return v;
}

}  // namespace embedding
