#pragma once
// The BERT encoder of the sentence model: token ids in, the mean of the last
// hidden states out. Shape from config.json, weights from model.safetensors
// (32-bit floats). Matrix products run on the packed kernel where the CPU has
// one (cblas_sgemm elsewhere), split across the embedding work pool.
//
// Immutable once loaded; encode() may run on several threads at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/packed_gemm.hpp"
#include "embedding/work_pool.hpp"

namespace embedding {

struct BertConfig {
  int vocab_size = 0;
  int hidden_size = 0;
  int num_hidden_layers = 0;
  int num_attention_heads = 0;
  int intermediate_size = 0;
  int max_position_embeddings = 0;
  int type_vocab_size = 0;
  float layer_norm_eps = 1e-12f;

  [[nodiscard]] static std::expected<BertConfig, std::string> parse(std::string_view json_text);
  [[nodiscard]] static std::expected<BertConfig, std::string> load(const std::filesystem::path& path);
};

// Checks that a safetensors file holds every tensor the encoder needs, as
// 32-bit floats of the shapes the config gives. Reads only the header.
[[nodiscard]] std::expected<void, std::string> check_bert_weights(const std::filesystem::path& safetensors_path,
                                                                  const BertConfig& config);

class BertEncoder {
 public:
  [[nodiscard]] static std::expected<BertEncoder, std::string> load(const std::filesystem::path& config_path,
                                                                    const std::filesystem::path& safetensors_path);

  // Mean of the last hidden states over all tokens of one sequence (no
  // padding, so every position counts). Fails on an empty sequence, one longer
  // than the position table, or an id outside the vocabulary.
  [[nodiscard]] std::expected<std::vector<float>, std::string> encode(std::span<const std::int32_t> ids) const;
  // The same for several sequences at once: their word pieces go through each
  // weight product together, which keeps many cores busy where one short
  // sequence cannot. Each result equals what encode() gives for it alone.
  [[nodiscard]] std::expected<std::vector<std::vector<float>>, std::string> encode_batch(
      std::span<const std::span<const std::int32_t>> sequences) const;

  const BertConfig& config() const { return config_; }

 private:
  struct Layer {
    PackedWeights qkv_weight;  // [3H, H]: query, key, value rows stacked
    std::vector<float> qkv_bias;
    PackedWeights out_weight;  // [H, H]
    std::vector<float> out_bias;
    std::vector<float> ln1_gamma, ln1_beta;
    PackedWeights ff1_weight;  // [I, H]
    std::vector<float> ff1_bias;
    PackedWeights ff2_weight;  // [H, I]
    std::vector<float> ff2_bias;
    std::vector<float> ln2_gamma, ln2_beta;
  };

  // One pass over checked sequences on up to `threads` threads.
  std::vector<std::vector<float>> run(std::span<const std::span<const std::int32_t>> sequences, int threads) const;

  BertConfig config_;
  GemmKernel kernel_ = GemmKernel::kBlas;  // chosen at load time
  std::vector<float> word_embeddings_;      // [V, H]
  std::vector<float> position_embeddings_;  // [P, H]
  std::vector<float> token_type_row_;       // row 0: every token is of the first type
  std::vector<float> emb_ln_gamma_, emb_ln_beta_;
  std::vector<Layer> layers_;
  mutable ThreadTuner tuner_;  // threads per pass, by its number of word pieces
};

// For tests: not for other modules.
// Sets the fewest rows per thread from which each layer's row-wise steps run
// block by block (0: never): tests and the benchmark hold both ways against
// each other.
void set_chain_rows(int rows);

}  // namespace embedding
