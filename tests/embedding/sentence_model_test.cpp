// The engine against reference outputs of an independent float64 numpy
// implementation, on a tiny random BERT of the same architecture
// (scripts/make_tiny_bert.py writes the fixture).
#include <cmath>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "embedding/encoder.hpp"
#include "embedding/packed_gemm.hpp"
#include "embedding/sentence_model.hpp"
#include "embedding/work_pool.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace {

const std::filesystem::path kFixture = std::filesystem::path(VELMORANT_SOURCE_DIR) / "tests/fixtures/tiny_bert";

util::Json expected_cases() {
  auto parsed = util::parse_json(test_support::read_all(kFixture / "expected.json"));
  EXPECT_TRUE(parsed.has_value());
  return (*parsed)["cases"];
}

// Every kernel: AVX-512 and AVX2 where the CPU has them, and the BLAS path.
TEST(SentenceModel, MatchesReferenceTokensAndVectors) {
  for (embedding::GemmKernel kernel : embedding::available_gemm_kernels()) {
  SCOPED_TRACE(embedding::gemm_kernel_name(kernel));
  embedding::limit_gemm_kernel(kernel);
  auto model = embedding::SentenceModel::load(kFixture);
  embedding::limit_gemm_kernel(embedding::GemmKernel::kAvx512);
  ASSERT_TRUE(model.has_value()) << model.error();
  const util::Json cases = expected_cases();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(text.substr(0, 60));
    const auto ids = (*model)->tokenizer().encode(text);
    EXPECT_EQ(ids, c["ids"].get<std::vector<std::int32_t>>());

    const auto out = (*model)->embed(std::span<const std::string>(&text, 1));
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), 1u);
    const std::vector<float>& got = out->front();
    const auto want = c["embedding"].get<std::vector<double>>();
    ASSERT_EQ(got.size(), want.size());
    double dot = 0, ng = 0, nw = 0, max_err = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      dot += got[i] * want[i];
      ng += double(got[i]) * got[i];
      nw += want[i] * want[i];
      max_err = std::max(max_err, std::abs(got[i] - want[i]));
    }
    EXPECT_GE(dot / std::sqrt(ng * nw), 0.99999);
    EXPECT_LE(max_err, 1e-5);
  }
  }
}

// One model shared by several threads at once gives each the same vectors as
// a lone caller.
TEST(SentenceModel, ConcurrentCallersGetTheirOwnResults) {
  auto model = embedding::SentenceModel::load(kFixture);
  ASSERT_TRUE(model.has_value()) << model.error();
  std::vector<std::string> texts;
  for (const auto& c : expected_cases()) texts.push_back(c["text"].get<std::string>());
  const auto alone = (*model)->embed(texts);
  ASSERT_TRUE(alone.has_value());
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const std::size_t pick = (i + t) % texts.size();  // different lengths at the same moment
          const auto got = (*model)->embed(std::span<const std::string>(&texts[pick], 1));
          if (!got) {
            ++mismatches[t];
            continue;
          }
          for (std::size_t k = 0; k < got->front().size(); ++k) {
            if (std::abs(got->front()[k] - (*alone)[pick][k]) > 1e-6f) {
              ++mismatches[t];
              break;
            }
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

// Sequences of different lengths encoded together give each what it gives
// alone: the same bits on the packed kernels, whose arithmetic per row does
// not depend on the rows around it, whether the threads share each product
// or each take whole sequences (2 threads: 13 sequences are enough for that).
TEST(SentenceModel, BatchGivesEachSequenceItsLoneVector) {
  for (int threads : {1, 2, 8}) {
    embedding::set_encoder_threads(threads);
    for (embedding::GemmKernel kernel : embedding::available_gemm_kernels()) {
      SCOPED_TRACE(::testing::Message() << embedding::gemm_kernel_name(kernel) << ", " << threads << " threads");
      embedding::limit_gemm_kernel(kernel);
      auto encoder = embedding::BertEncoder::load(kFixture / "config.json", kFixture / "model.safetensors");
      embedding::limit_gemm_kernel(embedding::GemmKernel::kAvx512);
      ASSERT_TRUE(encoder.has_value()) << encoder.error();
      std::vector<std::vector<std::int32_t>> ids;
      for (const auto& c : expected_cases()) ids.push_back(c["ids"].get<std::vector<std::int32_t>>());
      ids.push_back({2, 3});
      std::vector<std::span<const std::int32_t>> batch(ids.begin(), ids.end());
      const auto together = encoder->encode_batch(batch);
      ASSERT_TRUE(together.has_value()) << together.error();
      ASSERT_EQ(together->size(), ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto alone = encoder->encode(ids[i]);
        ASSERT_TRUE(alone.has_value());
        if (kernel == embedding::GemmKernel::kBlas) {
          for (std::size_t k = 0; k < alone->size(); ++k) ASSERT_NEAR((*together)[i][k], (*alone)[k], 1e-5) << i;
        } else {
          EXPECT_EQ((*together)[i], *alone) << i;
        }
      }
    }
  }
  embedding::set_encoder_threads(0);
}

// Each layer's row-wise steps run block by block of rows (each block through
// the output product, both layer norms and the feed-forward products, then
// the next layer's query/key/value product) or step by step over all rows:
// the same bits either way, on every packed kernel and thread count, with
// blocks down to one row. A fresh encoder per pass: its first pass of a size
// runs on every thread allowed.
TEST(SentenceModel, RowBlockChainsGiveTheSameBitsAsSharedSteps) {
  std::vector<std::vector<std::int32_t>> ids;
  for (const auto& c : expected_cases()) ids.push_back(c["ids"].get<std::vector<std::int32_t>>());
  const auto encode_all = [&](embedding::GemmKernel kernel, int chain_rows) {
    embedding::set_chain_rows(chain_rows);
    std::vector<std::vector<float>> out;
    for (const auto& one : ids) {
      embedding::limit_gemm_kernel(kernel);
      auto encoder = embedding::BertEncoder::load(kFixture / "config.json", kFixture / "model.safetensors");
      embedding::limit_gemm_kernel(embedding::GemmKernel::kAvx512);
      EXPECT_TRUE(encoder.has_value());
      if (!encoder) return out;
      auto v = encoder->encode(one);
      EXPECT_TRUE(v.has_value());
      out.push_back(v ? *v : std::vector<float>{});
    }
    return out;
  };
  for (int threads : {2, 3, 8}) {
    embedding::set_encoder_threads(threads);
    for (embedding::GemmKernel kernel : embedding::available_gemm_kernels()) {
      if (kernel == embedding::GemmKernel::kBlas) continue;  // always step by step
      SCOPED_TRACE(::testing::Message() << embedding::gemm_kernel_name(kernel) << ", " << threads << " threads");
      const auto steps = encode_all(kernel, 0);
      const auto chains = encode_all(kernel, 1);
      ASSERT_EQ(steps.size(), ids.size());
      ASSERT_EQ(chains.size(), ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(chains[i], steps[i]) << ids[i].size() << " pieces";
    }
  }
  embedding::set_chain_rows(32);
  embedding::set_encoder_threads(0);
}

// Many texts go through the encoder a batch at a time, with a short rest
// joining the batch before it: every count around the batch boundaries
// gives each text the vector it gets alone, in order.
TEST(SentenceModel, ManyTextsInBatchesGiveEachItsLoneVector) {
  auto model = embedding::SentenceModel::load(kFixture);
  ASSERT_TRUE(model.has_value()) << model.error();
  std::vector<std::string> cases;
  for (const auto& c : expected_cases()) cases.push_back(c["text"].get<std::string>());
  std::vector<std::string> texts;
  std::size_t pieces = 0;
  while (pieces < 3 * embedding::kBatchPieces) {
    texts.push_back(cases[texts.size() % cases.size()] + " " + cases[texts.size() * 3 % cases.size()]);
    pieces += (*model)->tokenizer().encode(texts.back()).size();
  }
  std::vector<std::vector<float>> alone;
  for (const std::string& text : texts) alone.push_back((*model)->embed(std::span<const std::string>(&text, 1))->front());
  for (int threads : {1, 2, 8}) {
    embedding::set_encoder_threads(threads);
    for (std::size_t count = texts.size() / 3 - 12; count <= texts.size(); count += count < texts.size() / 3 + 12 ? 1 : 5) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << count << " texts");
      const auto together = (*model)->embed(std::span<const std::string>(texts.data(), count));
      ASSERT_TRUE(together.has_value());
      ASSERT_EQ(together->size(), count);
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < alone[i].size(); ++k) ASSERT_NEAR((*together)[i][k], alone[i][k], 1e-6f) << i;
    }
  }
  embedding::set_encoder_threads(0);
}

TEST(SentenceModel, LongTextIsCutToTheModelsSequenceLength) {
  auto model = embedding::SentenceModel::load(kFixture);
  ASSERT_TRUE(model.has_value()) << model.error();
  std::string text;
  for (int i = 0; i < 400; ++i) text += "fox ";
  const auto ids = (*model)->tokenizer().encode(text);
  ASSERT_EQ(ids.size(), embedding::kMaxSequenceTokens);
  EXPECT_EQ(ids.front(), 2);  // [CLS]
  EXPECT_EQ(ids.back(), 3);   // [SEP] survives the cut
}

TEST(SentenceModel, EncoderRefusesSequencesItCannotRun) {
  auto encoder = embedding::BertEncoder::load(kFixture / "config.json", kFixture / "model.safetensors");
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  const int vocab = encoder->config().vocab_size;
  EXPECT_FALSE(encoder->encode({}).has_value());
  const std::vector<std::int32_t> outside = {2, vocab, 3};
  EXPECT_FALSE(encoder->encode(outside).has_value());
  const std::vector<std::int32_t> negative = {2, -1, 3};
  EXPECT_FALSE(encoder->encode(negative).has_value());
  const std::vector<std::int32_t> too_long(encoder->config().max_position_embeddings + 1, 5);
  EXPECT_FALSE(encoder->encode(too_long).has_value());
}

// Broken model files are refused with a reason, never read out of bounds.
TEST(SentenceModel, RefusesDamagedWeights) {
  const std::string good = test_support::read_all(kFixture / "model.safetensors");
  test_support::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string huge_header = good;
  huge_header[7] = '\x7f';
  const Case cases[] = {
      {"empty", ""},
      {"truncated data", good.substr(0, good.size() - 100)},
      {"header length past the end", huge_header},
      {"header only", good.substr(0, 8)},
  };
  auto config = embedding::BertConfig::load(kFixture / "config.json");
  ASSERT_TRUE(config.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_all(dir / "model.safetensors", c.bytes);
    EXPECT_FALSE(embedding::check_bert_weights(dir / "model.safetensors", *config).has_value());
    EXPECT_FALSE(embedding::BertEncoder::load(kFixture / "config.json", dir / "model.safetensors").has_value());
  }
  // A config that disagrees with the weights' shapes.
  auto wider = *config;
  wider.hidden_size *= 2;
  const auto checked = embedding::check_bert_weights(kFixture / "model.safetensors", wider);
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().find("shape"), std::string::npos) << checked.error();
}

TEST(SentenceModel, ConfigRefusesWhatTheEncoderCannotRun) {
  const util::Json base = {{"vocab_size", 10},         {"hidden_size", 8},
                           {"num_hidden_layers", 1},   {"num_attention_heads", 2},
                           {"intermediate_size", 16},  {"max_position_embeddings", 16},
                           {"type_vocab_size", 2}};
  EXPECT_TRUE(embedding::BertConfig::parse(base.dump()).has_value());
  const std::pair<const char*, util::Json> bad[] = {
      {"hidden_act", "relu"},          {"num_attention_heads", 3}, {"layer_norm_eps", 0},
      {"hidden_size", -8},             {"vocab_size", "10"},       {"num_hidden_layers", nullptr},
  };
  for (const auto& [key, value] : bad) {
    SCOPED_TRACE(key);
    util::Json config = base;
    config[key] = value;
    EXPECT_FALSE(embedding::BertConfig::parse(config.dump()).has_value());
  }
  EXPECT_FALSE(embedding::BertConfig::parse("not json").has_value());
}

}  // namespace
