/*
 * Checks how text becomes an embedding vector, from the choice of model down to the stored bytes.
 * Each test builds its own ModelSlot around a factory, so creation can be made to fail, be counted
 * or be slowed down without a real model. A text passes through the slot to the model, and its
 * vector is scaled to unit length; when there is no usable answer, a vector derived from the
 * text's hash takes its place and a line goes to stderr. Captured stderr is therefore part of the
 * expected result in many tests. Later tests cover the model folder, loading from it, and the byte
 * form of vectors.
 */
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "embedding/embedder.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace {

using namespace embedding;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Built from the source directory given at compile time, so the tests find the fixture from any
// working directory.
const std::filesystem::path kFixture = std::filesystem::path(VELMORANT_SOURCE_DIR) / "tests/fixtures/tiny_bert";

// A model that answers with a fixed result, whatever the text.
class FakeModel : public EmbeddingModel {
 public:
  // The stored result is returned whole however many texts are asked for, which also lets a test
  // hand out an error or an empty list of vectors.
  explicit FakeModel(std::expected<std::vector<std::vector<float>>, std::string> answer) : answer_(std::move(answer)) {}
  std::expected<std::vector<std::vector<float>>, std::string> embed(std::span<const std::string>) const override {
    return answer_;
  }

 private:
  std::expected<std::vector<std::vector<float>>, std::string> answer_;
};

// The factory counts each attempt before failing. It keeps only a pointer to the counter, so the
// counter has to outlive the slot.
embedding::ModelSlot::Factory failing_factory(std::string reason, std::atomic<int>* calls) {
  return [reason, calls]() -> embedding::ModelResult {
    ++*calls;
    return std::unexpected(reason);
  };
}

double length(const std::vector<float>& v) {
  double s = 0;
  // Widening to double before multiplying keeps float rounding out of the sum, so the 1e-6
  // tolerance used on the result is meaningful.
  for (float c : v) s += double(c) * c;
  return std::sqrt(s);
}

TEST(EmbedText, BlankTextGivesZerosWithoutTouchingTheModel) {
  std::atomic<int> calls = 0;
  embedding::ModelSlot slot(failing_factory("unused", &calls));
  // Blank covers more than ASCII: the ideographic space U+3000 and the no-break space U+00A0 count
  // too.
  for (const char* text : {"", "   ", "\t\r\n", "\u3000\u00a0"}) {
    CaptureStderr();
    const auto v = embedding::embed_text_with(slot, text);
    EXPECT_EQ(GetCapturedStderr(), "");
    // Zeros, not the hash-derived fallback: the factory here would fail, so reaching it would give
    // a different vector, a line on stderr and a call count of 1.
    EXPECT_EQ(v, std::vector<float>(embedding::kEmbeddingDimension, 0.0f));
  }
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(slot.filled());
}

TEST(EmbedText, FallbackVectorWhenTheModelCannotBeCreated) {
  std::atomic<int> calls = 0;
  embedding::ModelSlot slot(failing_factory("no model here", &calls));
  const std::string line = "[Velmorant] Using fallback embedder: no model here\n";

  CaptureStderr();
  const auto first = embedding::embed_text_with(slot, "hello world");
  EXPECT_EQ(GetCapturedStderr(), line);
  CaptureStderr();
  const auto again = embed_text_with(slot, "  hello world\n");
  EXPECT_EQ(GetCapturedStderr(), "");  // the line comes once, not once per chunk
  EXPECT_EQ(first, again);             // surrounding white space is ignored
  EXPECT_TRUE(embedding::embed_text_marked_with(slot, "hello world").stand_in);
  EXPECT_EQ(calls, 1);                   // a failed creation is never retried

  ASSERT_EQ(first.size(), embedding::kEmbeddingDimension);
  EXPECT_NEAR(length(first), 1.0, 1e-6);
  // The fallback is rebuilt by hand: component i is byte i % 32 of the SHA-256 digest divided by
  // 255, with a minus at index 1, and the whole is scaled to unit length. The digest has 32 bytes,
  // so the 384 components repeat it 12 times, and the sum must run over all of them to get the
  // right scale.
  const auto d = util::sha256("hello world");
  double sum = 0;
  for (std::size_t i = 0; i < embedding::kEmbeddingDimension; ++i) sum += std::pow(d[i % 32] / 255.0, 2);
  const double scale = 1.0 / std::sqrt(sum);
  EXPECT_NEAR(first[0], d[0] / 255.0 * scale, 1e-6);
  EXPECT_NEAR(first[1], -d[1] / 255.0 * scale, 1e-6);
  for (std::size_t i = 0; i < embedding::kEmbeddingDimension; ++i) EXPECT_EQ(first[i], first[i % 32]) << i;
  // Guards against a fallback that ignores the text.
  EXPECT_NE(embed_text_with(slot, "hello worlds"), first);
  EXPECT_EQ(embedding::fallback_embedding("hello world"), first);
}

TEST(EmbedText, ModelFailuresFallBackWithTheirReason) {
  struct Case {
    const char* name;
    std::expected<std::vector<std::vector<float>>, std::string> answer;
    std::string line;
  };
  // Creation succeeds in both rows and the failure comes from embed. A success with an empty list
  // must be caught as well, since there would be no first vector to take.
  const Case cases[] = {
      {"engine error", std::unexpected(std::string("out of memory")),
       "[Velmorant] Using fallback embedder: embed failed: out of memory\n"},
      {"no vectors", std::vector<std::vector<float>>{}, "[Velmorant] Using fallback embedder: embed returned no vectors\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    embedding::ModelSlot slot([&] { return embedding::ModelResult(std::make_shared<FakeModel>(c.answer)); });
    CaptureStderr();
    const auto v = embedding::embed_text_with(slot, "some text");
    EXPECT_EQ(GetCapturedStderr(), c.line);
    EXPECT_EQ(v, embedding::fallback_embedding("some text"));
  }
}

TEST(EmbedText, ModelVectorsAreScaledUnlessNearZero) {
  struct Case {
    std::vector<float> raw, want;
  };
  // {3, 4} has length 5 and becomes {0.6, 0.8}. For {1e-4, 0} the sum of squares is 1e-8, too
  // small to divide by. The vectors have two components, so the model's own dimension is passed
  // through.
  const Case cases[] = {
      {{3.0f, 4.0f}, {0.6f, 0.8f}},
      {{0.0f, 0.0f}, {0.0f, 0.0f}},
      {{1e-4f, 0.0f}, {1e-4f, 0.0f}},  // sum of squares below epsilon: left as is
  };
  for (const Case& c : cases) {
    embedding::ModelSlot slot([&] { return embedding::ModelResult(std::make_shared<FakeModel>(std::vector<std::vector<float>>{c.raw})); });
    CaptureStderr();
    const auto v = embedding::embed_text_with(slot, "text");
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(v.size(), c.want.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], c.want[i]);
  }
}

TEST(EmbedText, ConcurrentFirstCallsShareOneCreation) {
  std::atomic<int> calls = 0;
  embedding::ModelSlot slot([&]() -> embedding::ModelResult {
    ++calls;
    // Holds the creation open long enough for the other threads to arrive while it is still
    // running; without the pause the first could finish before the rest start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::make_shared<FakeModel>(std::vector<std::vector<float>>{{1.0f, 0.0f}});
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The threads only count matches, and the checks are made after all have been joined.
      if (embedding::embed_text_with(slot, "x") == std::vector<float>{1.0f, 0.0f}) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ok, 8);
}

// A model whose vector of a text is its length and its first letter.
class TextModel : public EmbeddingModel {
 public:
  std::expected<std::vector<std::vector<float>>, std::string> embed(
      std::span<const std::string> texts) const override {
    std::vector<std::vector<float>> out;
    // For "aaa" this gives {3, 97}. front() needs a non-empty string, so empty texts must not get
    // this far.
    for (const auto& t : texts) out.push_back({static_cast<float>(t.size()), static_cast<float>(t.front())});
    return out;
  }
};

// Callers on several threads at once share the model's passes; each still
// gets the vectors of its own texts, in order, blank ones as zeros.
TEST(EmbedTexts, SharedPassesHandEachCallerItsOwnVectors) {
  auto model = std::make_shared<TextModel>();
  embedding::ModelSlot slot([&] { return embedding::ModelResult(model); });
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // Thread 0 asks for "a", a blank and "bbb"; thread 5 for six a's, a blank and thirteen g's.
      // No two threads send the same long text, so a vector handed to the wrong caller shows up.
      const std::vector<std::string> texts = {std::string(i + 1, 'a'), " ", std::string(2 * i + 3, char('b' + i))};
      for (int round = 0; round < 50; ++round) {
        const auto got = embedding::embed_texts_with(slot, texts);
        bool same = got.size() == texts.size();
        // The expected vector comes from embedding the same text singly through the same slot. A
        // wrong count clears same first, so got is not indexed past its end.
        for (std::size_t j = 0; same && j < texts.size(); ++j) same = got[j] == embedding::embed_text_with(slot, texts[j]);
        if (!same) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// XDG_DATA_HOME comes first, then .local/share under HOME, then the current directory. The blocks
// end one pair of settings before the next begins.
TEST(ModelsDir, UnderTheUserDataFolderWhateverTheConfigFolder) {
  {
    test_support::ScopedEnv data("XDG_DATA_HOME", "/data/home");
    test_support::ScopedEnv config("VELMORANT_CONFIG_DIR", "/somewhere/else");
    EXPECT_EQ(embedding::models_dir(), std::filesystem::path("/data/home/VelmorantVault/models"));
  }
  {
    test_support::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    test_support::ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(embedding::models_dir(), std::filesystem::path("/home/ana/.local/share/VelmorantVault/models"));
  }
  test_support::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  test_support::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(embedding::models_dir(), std::filesystem::path("./VelmorantVault/models"));
}

TEST(InitEmbedder, FailedCacheFolderIsReportedAndNeverRetried) {
  test_support::TempDir dir;
  test_support::write_all(dir / "blocker", "a file where a folder should be");
  // The data home is a regular file, so no folder can be created beneath it.
  test_support::ScopedEnv data("XDG_DATA_HOME", (dir / "blocker").string());
  std::atomic<int> calls = 0;
  embedding::ModelSlot slot([&] {
    ++calls;
    return embedding::init_embedder();
  });
  CaptureStderr();
  const auto v = embedding::embed_text_with(slot, "text");
  const std::string err = GetCapturedStderr();
  // Only the beginning is compared, as the system's own reason follows it.
  EXPECT_EQ(err.rfind("[Velmorant] Using fallback embedder: cannot create model cache dir: ", 0), 0u) << err;
  EXPECT_EQ(v, embedding::fallback_embedding("text"));

  std::filesystem::remove(dir / "blocker");  // the cause goes away
  CaptureStderr();
  EXPECT_TRUE(embedding::embed_text_marked_with(slot, "text").stand_in);  // still the stand-in: never retried
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(calls, 1);
}

TEST(InitEmbedder, LoadsTheModelFromTheCacheFolder) {
  test_support::TempDir dir;
  test_support::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  // Keeps the test off the network, so an empty cache folder has to end in an error.
  test_support::ScopedEnv offline("VELMORANT_MODEL_DOWNLOAD", "0");

  auto missing = embedding::init_embedder();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("Failed to initialize embedding model: ", 0), 0u) << missing.error();
  EXPECT_TRUE(std::filesystem::is_directory(embedding::models_dir()));  // the cache folder is made even so

  const auto model_dir = embedding::models_dir() / std::string(embedding::kEmbeddingModelName);
  std::filesystem::create_directories(model_dir);
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) {
    std::filesystem::copy_file(kFixture / f, model_dir / f);
  }
  // This slot is new and has seen no failure, so it can load the model although the call above
  // failed.
  embedding::ModelSlot slot(embedding::init_embedder);
  const auto cases = (*util::parse_json(test_support::read_all(kFixture / "expected.json")))["cases"];
  const std::string text = cases[0]["text"].get<std::string>();
  CaptureStderr();
  const auto v = embedding::embed_text_with(slot, text);
  EXPECT_EQ(GetCapturedStderr(), "");
  auto want = cases[0]["embedding"].get<std::vector<double>>();
  double norm = 0;
  for (double c : want) norm += c * c;
  ASSERT_EQ(v.size(), want.size());
  // The fixture's vector is divided by its own length because embed_text_with returns unit
  // vectors.
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], want[i] / std::sqrt(norm), 1e-5);
}

TEST(EmbeddingBytes, DecodeAcceptsOnlyWholeFloats) {
  // No bytes at all is refused too, not read as an empty vector. 1537 is one byte more than a full
  // vector of 384 floats, which takes 1536.
  for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 1537u}) {
    EXPECT_FALSE(embedding::decode_embedding(std::vector<std::uint8_t>(n)).has_value()) << n;
  }
  EXPECT_EQ(embedding::decode_embedding(std::vector<std::uint8_t>(4))->size(), 1u);
  EXPECT_EQ(embedding::decode_embedding(std::vector<std::uint8_t>(1536))->size(), 384u);
  const std::vector<std::uint8_t> one = {0x00, 0x00, 0x80, 0x3f};  // 1.0f, little-endian
  EXPECT_EQ(embedding::encode_embedding(std::vector<float>{1.0f}), one);
  EXPECT_EQ(embedding::decode_embedding(one), std::vector<float>{1.0f});
}

TEST(EmbeddingBytes, RoundTripIsBitExact) {
  std::vector<float> v = embedding::fallback_embedding("round trip");
  // The values that a lossy path would change: negative zero, the smallest subnormal and the
  // largest finite float.
  v[1] = -0.0f;
  v[2] = std::numeric_limits<float>::denorm_min();
  v[3] = std::numeric_limits<float>::max();
  const auto bytes = embedding::encode_embedding(v);
  ASSERT_EQ(bytes.size(), 1536u);
  const auto back = embedding::decode_embedding(bytes);
  ASSERT_TRUE(back.has_value());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Bits are compared because -0.0f == 0.0f holds, so an ordinary comparison would miss a lost
    // sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  }
}

}  // namespace
