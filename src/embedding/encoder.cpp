#include "embedding/encoder.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "embedding/encoder_math.hpp"
#include "embedding/work_pool.hpp"
#include "platform/secure_file.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace embedding {

namespace {

namespace encoder_math = ::embedding::encoder_math;

struct TensorInfo {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::uint64_t begin = 0;  // byte offsets into the data that follows the header
  std::uint64_t end = 0;
};

struct SafetensorsHeader {
  std::map<std::string, TensorInfo> tensors;
  std::uint64_t data_offset = 0;  // where the data starts in the file
};
using util::Json;

// A header this large is no model header; refuse before allocating it.
constexpr std::uint64_t kMaxHeaderBytes = 100ull << 20;

[[nodiscard]] std::expected<int, std::string> positive_int(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
      it->get<std::int64_t>() > (1 << 24)) {
    return std::unexpected(fmt::format("config.json: '{}' must be a positive integer", key));
  }
  return it->get<int>();
}

struct ExpectedTensor {
  std::string name;
  std::vector<std::int64_t> shape;
};

// The tensors the encoder reads, under their names without the optional
// "bert." prefix that some exports add.
std::vector<ExpectedTensor> expected_tensors(const BertConfig& c) {
  const std::int64_t h = c.hidden_size;
  const std::int64_t i = c.intermediate_size;
  std::vector<ExpectedTensor> out = {
      {"embeddings.word_embeddings.weight", {c.vocab_size, h}},
      {"embeddings.position_embeddings.weight", {c.max_position_embeddings, h}},
      {"embeddings.token_type_embeddings.weight", {c.type_vocab_size, h}},
      {"embeddings.LayerNorm.weight", {h}},
      {"embeddings.LayerNorm.bias", {h}},
  };
  for (int l = 0; l < c.num_hidden_layers; ++l) {
    const std::string p = fmt::format("encoder.layer.{}.", l);
    for (const char* part : {"query", "key", "value"}) {
      out.push_back({p + "attention.self." + part + ".weight", {h, h}});
      out.push_back({p + "attention.self." + part + ".bias", {h}});
    }
    out.push_back({p + "attention.output.dense.weight", {h, h}});
    out.push_back({p + "attention.output.dense.bias", {h}});
    out.push_back({p + "attention.output.LayerNorm.weight", {h}});
    out.push_back({p + "attention.output.LayerNorm.bias", {h}});
    out.push_back({p + "intermediate.dense.weight", {i, h}});
    out.push_back({p + "intermediate.dense.bias", {i}});
    out.push_back({p + "output.dense.weight", {h, i}});
    out.push_back({p + "output.dense.bias", {h}});
    out.push_back({p + "output.LayerNorm.weight", {h}});
    out.push_back({p + "output.LayerNorm.bias", {h}});
  }
  return out;
}

// Finds a tensor by name, with or without the "bert." prefix, and with the
// gamma/beta names of older layer-norm exports.
const TensorInfo* find_tensor(const SafetensorsHeader& header, const std::string& name) {
  std::vector<std::string> names = {name, "bert." + name};
  for (auto [from, to] : {std::pair{".LayerNorm.weight", ".LayerNorm.gamma"}, std::pair{".LayerNorm.bias", ".LayerNorm.beta"}}) {
    const std::string suffix = from;
    if (name.ends_with(suffix)) {
      const std::string alt = name.substr(0, name.size() - suffix.size()) + to;
      names.push_back(alt);
      names.push_back("bert." + alt);
    }
  }
  for (const auto& n : names) {
    if (auto it = header.tensors.find(n); it != header.tensors.end()) return &it->second;
  }
  return nullptr;
}

[[nodiscard]] std::expected<const TensorInfo*, std::string> checked_tensor(const SafetensorsHeader& header,
                                                                           const ExpectedTensor& t) {
  const TensorInfo* info = find_tensor(header, t.name);
  if (info == nullptr) return std::unexpected(fmt::format("model.safetensors has no tensor '{}'", t.name));
  if (info->dtype != "F32") {
    return std::unexpected(fmt::format("tensor '{}' is {}, expected F32", t.name, info->dtype));
  }
  if (info->shape != t.shape) {
    return std::unexpected(fmt::format("tensor '{}' has shape [{}], expected [{}]", t.name,
                                       fmt::join(info->shape, ", "), fmt::join(t.shape, ", ")));
  }
  return info;
}

std::uint64_t dtype_size(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

// C[rows, out] = X[rows, in] * W^T + b.
void linear(const float* x, int rows, const PackedWeights& weight, const std::vector<float>& bias, float* c,
            int threads, Epilogue epilogue = Epilogue::kNone) {
  weight.multiply(x, weight.cols(), rows, bias.data(), c, weight.rows(), threads, epilogue);
}

int round_up(int v, int to) { return (v + to - 1) / to * to; }

// Query rows whose scores are formed, turned into weights and applied
// together: their scores (48 KB for 24 rows of 512) stay in the core's own
// caches between the three steps.
constexpr int kQueryTile = 24;

// ctx[q0:q1, head] = softmax(Q_h K_h^T * scale) V_h for query rows [q0, q1)
// of one head of one sequence of n rows; the head's query, key and value
// rows begin at q, k and v, `stride` apart, and its context columns at ctx
// (rows h apart).
void attend_packed(GemmKernel kernel, const float* q_rows, const float* k_rows, const float* v_rows, int stride, int n,
                   int h, int dh, float scale, int q0, int q1, float* ctx) {
  const int n_pad = round_up(n, kPanelWidth);
  const int dh_pad = round_up(dh, kPanelWidth);
  const int tile = std::min(kQueryTile, q1 - q0);
  thread_local std::vector<float> scratch;
  const std::size_t need = static_cast<std::size_t>(n_pad) * dh + static_cast<std::size_t>(n) * dh_pad +
                           static_cast<std::size_t>(tile) * (n_pad + dh_pad + 1);
  if (scratch.size() < need) scratch.resize(need);
  float* keys = scratch.data();
  float* values = keys + static_cast<std::size_t>(n_pad) * dh;
  float* scores = values + static_cast<std::size_t>(n) * dh_pad;
  float* out = scores + static_cast<std::size_t>(tile) * n_pad;
  float* sums = out + static_cast<std::size_t>(tile) * dh_pad;
  pack_panels(kernel, k_rows, stride, n, dh, scale, keys);
  pack_panels_transposed(kernel, v_rows, stride, dh, n, values);
  for (int t0 = q0; t0 < q1; t0 += tile) {
    const int rows = std::min(tile, q1 - t0);
    const float* q = q_rows + static_cast<std::size_t>(t0) * stride;
    float* ctx_rows = ctx + static_cast<std::size_t>(t0) * h;
    multiply_panels(kernel, q, stride, rows, dh, keys, 0, n_pad / kPanelWidth, nullptr, scores, n_pad);
    // The softmax's division waits until after the product: dh values a row
    // to divide instead of n.
    encoder_math::exp_rows(scores, rows, n, n_pad, sums);
    for (int r = 0; r < rows; ++r) sums[r] = 1.0f / sums[r];
    if (dh == dh_pad) {
      multiply_panels(kernel, scores, n_pad, rows, n, values, 0, dh_pad / kPanelWidth, nullptr, ctx_rows, h);
    } else {
      multiply_panels(kernel, scores, n_pad, rows, n, values, 0, dh_pad / kPanelWidth, nullptr, out, dh_pad);
      for (int r = 0; r < rows; ++r) {
        std::memcpy(ctx_rows + static_cast<std::size_t>(r) * h, out + static_cast<std::size_t>(r) * dh_pad,
                    sizeof(float) * dh);
      }
    }
    encoder_math::scale_rows(ctx_rows, rows, dh, h, sums);
  }
}

void attend_blas(const float* qkv, int n, int h, int heads, float scale, float* scores, float* ctx) {
  const int dh = h / heads;
  for (int head = 0; head < heads; ++head) {
    const float* q = qkv + head * dh;
    const float* k = qkv + h + head * dh;
    const float* v = qkv + 2 * h + head * dh;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, dh, scale, q, 3 * h, k, 3 * h, 0.0f, scores, n);
    encoder_math::softmax_rows(scores, n, n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, dh, n, 1.0f, scores, n, v, 3 * h, 0.0f,
                ctx + head * dh, h);
  }
}

// add_layer_norm over row blocks on the pool: a long batch's rows are too
// many for one thread to keep up with the products around them.
void layer_norm(float* x, const float* residual, std::size_t rows, int h, const std::vector<float>& gamma,
                const std::vector<float>& beta, float eps, int threads) {
  constexpr std::size_t kBlock = 16;
  const int blocks = static_cast<int>((rows + kBlock - 1) / kBlock);
  parallel_for(blocks, std::min(threads, blocks), [&](int b) {
    const std::size_t r0 = static_cast<std::size_t>(b) * kBlock;
    const std::size_t offset = r0 * static_cast<std::size_t>(h);
    encoder_math::add_layer_norm(x + offset, residual != nullptr ? residual + offset : nullptr,
                                 std::min(kBlock, rows - r0), h, gamma.data(), beta.data(), eps);
  });
}

// Attention's multiply-adds worth a thread (about 5 us of work, with its
// packing and exponentials): its tasks are cheap to hand out, and a short
// sequence's heads left on one thread would be the longest step of a layer
// whose products are shared by all.
constexpr double kAttentionPerThread = 1e5;
// The fewest query rows a task takes.
constexpr int kQueryRowsPerTask = 24;
// Sequences per thread from which each thread encodes whole sequences rather
// than sharing every product.
constexpr int kSequencesPerThread = 1;
// Sequences per thread from which a batch is spread over every thread without
// asking the tuner.
constexpr int kSequencesToBalance = 4;
// Rows per thread from which a layer's row-wise steps run as one chain per
// block of rows (see chain_tasks). On one thread nothing is gained: its
// products already run at the kernel's pace, and blocks of rows would read
// every weight once per block.
constexpr int kChainRows = 32;
// Two blocks per thread, of at least 16 rows (the kernel keeps its pace from
// 16 rows): a thread that loses its core holds back half its share. A large
// batch (ingestion hands over thousands of rows) is cut finer, up to eight
// blocks a thread of at least 128 rows each, so that the others take over
// more of what a thread that lost its core still holds.
constexpr int kChainTasksPerThread = 2;
constexpr int kChainTaskRows = 16;
constexpr int kChainTasksPerThreadLarge = 8;
constexpr int kChainTaskRowsLarge = 128;

// Rows per thread from which chains run; tests lower it to run them on the
// small test model.
std::atomic<int> chain_rows{kChainRows};

// Row blocks each layer's row-wise steps run as, one task each; 0 where
// every step is shared out over all rows instead.
int chain_tasks(GemmKernel kernel, int rows, int threads) {
  const int fewest = chain_rows.load(std::memory_order_relaxed);
  if (kernel == GemmKernel::kBlas || threads < 2 || fewest <= 0 || rows < fewest * threads) return 0;
  const int tasks = std::min(kChainTasksPerThread * threads, std::max(threads, rows / kChainTaskRows));
  return std::max(tasks, std::min(kChainTasksPerThreadLarge * threads, rows / kChainTaskRowsLarge));
}

}  // namespace

void set_chain_rows(int rows) { chain_rows.store(rows, std::memory_order_relaxed); }

std::expected<BertConfig, std::string> BertConfig::parse(std::string_view json_text) {
  auto parsed = util::parse_json(json_text);
  if (!parsed) return std::unexpected("config.json is not valid JSON: " + parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return std::unexpected("config.json is not a JSON object");
  BertConfig c;
  c.vocab_size = VTRY(positive_int(j, "vocab_size"));
  c.hidden_size = VTRY(positive_int(j, "hidden_size"));
  c.num_hidden_layers = VTRY(positive_int(j, "num_hidden_layers"));
  c.num_attention_heads = VTRY(positive_int(j, "num_attention_heads"));
  c.intermediate_size = VTRY(positive_int(j, "intermediate_size"));
  c.max_position_embeddings = VTRY(positive_int(j, "max_position_embeddings"));
  c.type_vocab_size = VTRY(positive_int(j, "type_vocab_size"));
  if (c.hidden_size % c.num_attention_heads != 0) {
    return std::unexpected("config.json: hidden_size is not a multiple of num_attention_heads");
  }
  const std::string act = j.value("hidden_act", std::string("gelu"));
  if (act != "gelu") return std::unexpected(fmt::format("config.json: unsupported activation '{}'", act));
  if (auto it = j.find("layer_norm_eps"); it != j.end()) {
    if (!it->is_number() || it->get<double>() <= 0) return std::unexpected("config.json: 'layer_norm_eps' must be positive");
    c.layer_norm_eps = it->get<float>();
  }
  return c;
}

std::expected<BertConfig, std::string> BertConfig::load(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().message()));
  return parse(*text);
}

namespace {

// Reads and checks the header of a safetensors file: every tensor's byte range
// lies inside the file and matches its shape and data type.
std::expected<SafetensorsHeader, std::string> read_safetensors_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  unsigned char size_bytes[8];
  if (!in.read(reinterpret_cast<char*>(size_bytes), 8)) return std::unexpected("model.safetensors is truncated");
  std::uint64_t header_size = 0;
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | size_bytes[i];
  if (header_size > kMaxHeaderBytes || header_size > file_size - 8) {
    return std::unexpected("model.safetensors has an invalid header length");
  }
  std::string header_text(header_size, '\0');
  if (!in.read(header_text.data(), static_cast<std::streamsize>(header_size))) {
    return std::unexpected("model.safetensors is truncated");
  }
  auto parsed = util::parse_json(header_text);
  if (!parsed || !parsed->is_object()) return std::unexpected("model.safetensors has an unreadable header");

  SafetensorsHeader header;
  header.data_offset = 8 + header_size;
  const std::uint64_t data_size = file_size - header.data_offset;
  try {
    for (const auto& [name, entry] : parsed->items()) {
      if (name == "__metadata__") continue;
      TensorInfo info;
      info.dtype = entry.at("dtype").get<std::string>();
      info.shape = entry.at("shape").get<std::vector<std::int64_t>>();
      const auto offsets = entry.at("data_offsets").get<std::vector<std::uint64_t>>();
      if (offsets.size() != 2) return std::unexpected(fmt::format("tensor '{}' has malformed offsets", name));
      info.begin = offsets[0];
      info.end = offsets[1];
      std::uint64_t count = 1;
      for (std::int64_t d : info.shape) {
        if (d < 0 || (d > 0 && count > (1ull << 40) / static_cast<std::uint64_t>(d))) {
          return std::unexpected(fmt::format("tensor '{}' has an invalid shape", name));
        }
        count *= static_cast<std::uint64_t>(d);
      }
      const std::uint64_t width = dtype_size(info.dtype);
      if (info.begin > info.end || info.end > data_size || (width != 0 && info.end - info.begin != count * width)) {
        return std::unexpected(fmt::format("tensor '{}' lies outside the file or does not match its shape", name));
      }
      header.tensors.emplace(name, std::move(info));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("model.safetensors has a malformed header: ") + e.what());
  }
  return header;
}

}  // namespace

std::expected<void, std::string> check_bert_weights(const std::filesystem::path& safetensors_path,
                                                    const BertConfig& config) {
  const SafetensorsHeader header = VTRY(read_safetensors_header(safetensors_path));
  for (const ExpectedTensor& t : expected_tensors(config)) VTRY(checked_tensor(header, t));
  return {};
}

std::expected<BertEncoder, std::string> BertEncoder::load(const std::filesystem::path& config_path,
                                                          const std::filesystem::path& safetensors_path) {
  BertEncoder enc;
  enc.config_ = VTRY(BertConfig::load(config_path));
  const SafetensorsHeader header = VTRY(read_safetensors_header(safetensors_path));
  std::ifstream in(safetensors_path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", safetensors_path.string()));

  std::map<std::string, std::vector<float>> loaded;
  for (const ExpectedTensor& t : expected_tensors(enc.config_)) {
    const TensorInfo* info = VTRY(checked_tensor(header, t));
    std::vector<float> values((info->end - info->begin) / sizeof(float));
    in.seekg(static_cast<std::streamoff>(header.data_offset + info->begin));
    if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(info->end - info->begin))) {
      return std::unexpected(fmt::format("cannot read tensor '{}'", t.name));
    }
    if constexpr (std::endian::native == std::endian::big) {
      for (float& v : values) v = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(v)));
    }
    loaded.emplace(t.name, std::move(values));
  }
  auto take = [&](const std::string& name) { return std::move(loaded.at(name)); };

  const int h = enc.config_.hidden_size;
  enc.kernel_ = packed_gemm_kernel();
  enc.word_embeddings_ = take("embeddings.word_embeddings.weight");
  enc.position_embeddings_ = take("embeddings.position_embeddings.weight");
  auto types = take("embeddings.token_type_embeddings.weight");
  enc.token_type_row_.assign(types.begin(), types.begin() + h);
  enc.emb_ln_gamma_ = take("embeddings.LayerNorm.weight");
  enc.emb_ln_beta_ = take("embeddings.LayerNorm.bias");
  for (int l = 0; l < enc.config_.num_hidden_layers; ++l) {
    const std::string p = fmt::format("encoder.layer.{}.", l);
    const int inter = enc.config_.intermediate_size;
    Layer layer;
    std::vector<float> qkv;
    for (const char* part : {"query", "key", "value"}) {
      auto w = take(p + "attention.self." + part + ".weight");
      auto b = take(p + "attention.self." + part + ".bias");
      qkv.insert(qkv.end(), w.begin(), w.end());
      layer.qkv_bias.insert(layer.qkv_bias.end(), b.begin(), b.end());
    }
    layer.qkv_weight = PackedWeights(std::move(qkv), 3 * h, h);
    layer.out_weight = PackedWeights(take(p + "attention.output.dense.weight"), h, h);
    layer.out_bias = take(p + "attention.output.dense.bias");
    layer.ln1_gamma = take(p + "attention.output.LayerNorm.weight");
    layer.ln1_beta = take(p + "attention.output.LayerNorm.bias");
    layer.ff1_weight = PackedWeights(take(p + "intermediate.dense.weight"), inter, h);
    layer.ff1_bias = take(p + "intermediate.dense.bias");
    layer.ff2_weight = PackedWeights(take(p + "output.dense.weight"), h, inter);
    layer.ff2_bias = take(p + "output.dense.bias");
    layer.ln2_gamma = take(p + "output.LayerNorm.weight");
    layer.ln2_beta = take(p + "output.LayerNorm.bias");
    enc.layers_.push_back(std::move(layer));
  }
  return enc;
}

std::expected<std::vector<float>, std::string> BertEncoder::encode(std::span<const std::int32_t> ids) const {
  auto out = VTRY(encode_batch(std::span<const std::span<const std::int32_t>>(&ids, 1)));
  return std::move(out.front());
}

std::expected<std::vector<std::vector<float>>, std::string> BertEncoder::encode_batch(
    std::span<const std::span<const std::int32_t>> sequences) const {
  std::size_t rows = 0;
  for (const auto& ids : sequences) {
    if (ids.empty()) return std::unexpected("empty token sequence");
    if (ids.size() > static_cast<std::size_t>(config_.max_position_embeddings)) {
      return std::unexpected(fmt::format("sequence of {} tokens exceeds the model's {} positions", ids.size(),
                                         config_.max_position_embeddings));
    }
    for (std::int32_t id : ids) {
      if (id < 0 || id >= config_.vocab_size) {
        return std::unexpected(fmt::format("token id {} outside the vocabulary", id));
      }
    }
    rows += ids.size();
  }
  if (sequences.empty()) return std::vector<std::vector<float>>{};

  const int most_threads = std::max(1, encoder_threads());
  std::vector<std::vector<float>> pooled;
  const auto whole_sequences = [&](int threads) {
    pooled.resize(sequences.size());
    parallel_for(static_cast<int>(sequences.size()), threads,
                 [&](int s) { pooled[s] = std::move(run(sequences.subspan(s, 1), 1).front()); });
  };
  if (most_threads > 1 && static_cast<int>(sequences.size()) >= kSequencesToBalance * most_threads) {
    // Many more sequences than threads: they are handed out one at a time,
    // so a thread that loses its core holds back one sequence, not the pass,
    // and every thread helps. Trying fewer threads here would only cost: a
    // trial pass of a large batch on one thread takes seconds.
    whole_sequences(most_threads);
    return pooled;
  }
  const int threads = tuner_.choose(rows, most_threads);
  const auto pass_start = std::chrono::steady_clock::now();
  if (threads > 1 && static_cast<int>(sequences.size()) >= kSequencesPerThread * threads) {
    // Enough sequences for each thread to take whole ones: no thread waits
    // for another until the end. Sharing each product instead means a wait at
    // every step for whichever thread lost its core to another program, and
    // on a busy machine that made 8 threads no faster than one.
    whole_sequences(threads);
  } else {
    pooled = run(sequences, threads);
  }
  tuner_.record(rows, threads, most_threads,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_start).count());
  return pooled;
}

std::vector<std::vector<float>> BertEncoder::run(std::span<const std::span<const std::int32_t>> sequences,
                                                 int threads) const {
  const int h = config_.hidden_size;
  const int heads = config_.num_attention_heads;
  const int dh = h / heads;
  const int inter = config_.intermediate_size;
  std::size_t rows = 0;
  std::size_t longest = 0;
  for (const auto& ids : sequences) {
    rows += ids.size();
    longest = std::max(longest, ids.size());
  }

  // One scratch area per thread, kept between calls: fresh buffers of this
  // size would cost page faults on every sentence.
  thread_local std::vector<float> scratch;
  const std::size_t need = rows * h * 3 + rows * 3 * h + rows * inter + longest * longest;
  if (scratch.size() < need) scratch.resize(need);
  float* x = scratch.data();
  float* ctx = x + rows * h;
  float* tmp = ctx + rows * h;
  float* qkv = tmp + rows * h;
  float* hidden = qkv + rows * 3 * h;
  float* scores = hidden + rows * inter;

  // Where each sequence's rows begin.
  std::vector<std::size_t> first_row(sequences.size() + 1, 0);
  for (std::size_t s = 0; s < sequences.size(); ++s) first_row[s + 1] = first_row[s] + sequences[s].size();

  for (std::size_t s = 0; s < sequences.size(); ++s) {
    const auto& ids = sequences[s];
    for (std::size_t t = 0; t < ids.size(); ++t) {
      const float* word = word_embeddings_.data() + static_cast<std::size_t>(ids[t]) * h;
      const float* pos = position_embeddings_.data() + t * h;
      float* row = x + (first_row[s] + t) * h;
      for (int k = 0; k < h; ++k) row[k] = word[k] + pos[k] + token_type_row_[k];
    }
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  // Each product picks how many of these threads its size is worth.
  const float eps = config_.layer_norm_eps;
  const int n = static_cast<int>(rows);
  const int chains = chain_tasks(kernel_, n, threads);
  if (chains == 0) layer_norm(x, nullptr, rows, h, emb_ln_gamma_, emb_ln_beta_, eps, threads);
  // The query/key/value product writes each head's query, key and value
  // columns of all rows together where its kernel can (each [rows][dh], part
  // by part, head by head): attention then reads a head's rows in one run
  // instead of one short run every 3h values.
  const bool by_heads = layers_.front().qkv_weight.writes_by_heads(dh);
  const int qkv_stride = by_heads ? dh : 3 * h;
  // Where row r of head `head`'s part (0 query, 1 key, 2 value) begins.
  const auto qkv_at = [&](int part, int head, std::size_t r) -> const float* {
    return by_heads ? qkv + (static_cast<std::size_t>(part) * heads + head) * rows * dh + r * dh
                    : qkv + r * 3 * h + part * h + head * dh;
  };
  const auto qkv_product = [&](const Layer& layer, std::size_t r0, int m, int product_threads) {
    if (by_heads) {
      layer.qkv_weight.multiply_by_heads(x + r0 * h, h, m, layer.qkv_bias.data(), qkv + r0 * dh, dh, rows * dh,
                                         product_threads);
    } else {
      linear(x + r0 * h, m, layer.qkv_weight, layer.qkv_bias, qkv + r0 * 3 * h, product_threads);
    }
  };
  // Attention tasks: each head of each sequence, and where those are too few
  // for the threads, runs of its query rows.
  double attention_work = 0;
  for (const auto& ids : sequences) attention_work += 2.0 * static_cast<double>(ids.size()) * ids.size() * h;
  const int attention_threads = std::clamp(static_cast<int>(attention_work / kAttentionPerThread), 1, threads);
  const int head_tasks = static_cast<int>(sequences.size()) * heads;
  const int query_blocks = attention_threads == 1
                               ? 1
                               : std::clamp((3 * attention_threads + head_tasks - 1) / head_tasks, 1,
                                            std::max(1, static_cast<int>(longest) / kQueryRowsPerTask));
  const auto attend = [&] {
    if (kernel_ != GemmKernel::kBlas) {
      parallel_for(head_tasks * query_blocks, attention_threads, [&](int task) {
        const int block = task % query_blocks;
        const int head_task = task / query_blocks;
        const std::size_t s = static_cast<std::size_t>(head_task / heads);
        const int length = static_cast<int>(sequences[s].size());
        const int q0 = static_cast<int>(static_cast<long>(length) * block / query_blocks);
        const int q1 = static_cast<int>(static_cast<long>(length) * (block + 1) / query_blocks);
        if (q0 == q1) return;
        const std::size_t offset = first_row[s];
        const int head = head_task % heads;
        attend_packed(kernel_, qkv_at(0, head, offset), qkv_at(1, head, offset), qkv_at(2, head, offset), qkv_stride,
                      length, h, dh, scale, q0, q1, ctx + offset * h + head * dh);
      });
    } else {
      for (std::size_t s = 0; s < sequences.size(); ++s) {
        attend_blas(qkv + first_row[s] * 3 * h, static_cast<int>(sequences[s].size()), h, heads, scale, scores,
                    ctx + first_row[s] * h);
      }
    }
  };
  // A layer's steps after its attention, for rows [r0, r0 + m) on up to
  // `steps_threads` threads: output product, layer norm, both feed-forward
  // products, layer norm.
  const auto after_attention = [&](const Layer& layer, std::size_t r0, int m, int steps_threads) {
    float* x_rows = x + r0 * h;
    float* tmp_rows = tmp + r0 * h;
    float* hidden_rows = hidden + r0 * inter;
    const auto count = static_cast<std::size_t>(m);
    linear(ctx + r0 * h, m, layer.out_weight, layer.out_bias, tmp_rows, steps_threads);
    layer_norm(x_rows, tmp_rows, count, h, layer.ln1_gamma, layer.ln1_beta, eps, steps_threads);
    if (layer.ff1_weight.hands_on(layer.ff2_weight, m, steps_threads)) {
      // The GELU's output goes straight into the layout the second product
      // reads its rows in: it is neither read back for the GELU nor copied.
      layer.ff1_weight.multiply_gelu_handing_on(x_rows, h, m, layer.ff1_bias.data(), hidden_rows);
      layer.ff2_weight.multiply_handed(hidden_rows, m, layer.ff2_bias.data(), tmp_rows, h);
    } else {
      linear(x_rows, m, layer.ff1_weight, layer.ff1_bias, hidden_rows, steps_threads, Epilogue::kGelu);
      linear(hidden_rows, m, layer.ff2_weight, layer.ff2_bias, tmp_rows, steps_threads);
    }
    layer_norm(x_rows, tmp_rows, count, h, layer.ln2_gamma, layer.ln2_beta, eps, steps_threads);
  };
  if (chains == 0) {
    for (const Layer& layer : layers_) {
      qkv_product(layer, 0, n, threads);
      attend();
      after_attention(layer, 0, n, threads);
    }
  } else {
    // Each task takes its block of rows through every step between one
    // attention and the next (output product, layer norm, both feed-forward
    // products, layer norm, the next layer's query/key/value product): one
    // wait per step pair instead of one per step, and a block's intermediate
    // rows stay in its core's cache; the first layer's product comes with
    // the embeddings' layer norm. Every row's arithmetic is the same as when
    // each step is shared out over all rows.
    const auto block = [&](int b) {
      const std::size_t r0 = rows * static_cast<std::size_t>(b) / static_cast<std::size_t>(chains);
      const std::size_t r1 = rows * static_cast<std::size_t>(b + 1) / static_cast<std::size_t>(chains);
      return std::pair{r0, static_cast<int>(r1 - r0)};
    };
    parallel_for(chains, threads, [&](int b) {
      const auto [r0, m] = block(b);
      if (m == 0) return;
      layer_norm(x + r0 * h, nullptr, static_cast<std::size_t>(m), h, emb_ln_gamma_, emb_ln_beta_, eps, 1);
      qkv_product(layers_.front(), r0, m, 1);
    });
    for (std::size_t l = 0; l < layers_.size(); ++l) {
      const Layer& layer = layers_[l];
      const Layer* next = l + 1 < layers_.size() ? &layers_[l + 1] : nullptr;
      attend();
      parallel_for(chains, threads, [&](int b) {
        const auto [r0, m] = block(b);
        if (m == 0) return;
        after_attention(layer, r0, m, 1);
        if (next != nullptr) qkv_product(*next, r0, m, 1);
      });
    }
  }

  std::vector<std::vector<float>> pooled(sequences.size(), std::vector<float>(h, 0.0f));
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    std::vector<float>& out = pooled[s];
    for (std::size_t t = first_row[s]; t < first_row[s + 1]; ++t) {
      for (int k = 0; k < h; ++k) out[k] += x[t * h + k];
    }
    for (float& v : out) v /= static_cast<float>(sequences[s].size());
  }
  return pooled;
}

}  // namespace embedding
