// The download path of the model files, served from a local folder by an
// HTTPS server on loopback with a certificate of its own, so no test touches
// the network.
#include <gtest/gtest.h>

#include "embedding/model_download.hpp"
#include "embedding/sentence_model.hpp"
#include "support/https_server.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"

namespace {

using namespace embedding;
namespace fs = std::filesystem;

const fs::path kFixture = fs::path(VELMORANT_SOURCE_DIR) / "tests/fixtures/tiny_bert";

// GoogleTest builds a new fixture object for each test, so every test has its own server and
// nothing published by one is still offered to the next.
class ModelDownload : public ::testing::Test {
 protected:
  // The files of `from` as the server offers them now, with their sizes and digests.
  embedding::ModelSource served_source(const fs::path& from) {
    embedding::ModelSource source;
    source.name = "tiny";
    source.base_url = server_.url("/model");
    source.ca_file = test_support::shared_test_certificates().ca_file.string();
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) {
      const std::string bytes = test_support::read_all(from / f);
      // Publishing and describing use the same bytes, so the returned source matches what the
      // server hands out until a test alters one of them. After a change to the folder, call this
      // again to publish the new bytes.
      server_.set(std::string("/model/") + f, {200, bytes});
      // The order of the list above fixes the indexes the cases rely on: 0 is the config, 1 the
      // tokenizer, 2 the weights.
      source.files.push_back({f, util::sha256_hex(bytes), bytes.size()});
    }
    return source;
  }

  test_support::HttpsServer server_{test_support::shared_test_certificates()};
};

TEST_F(ModelDownload, FetchesCheckedFilesIntoPlace) {
  test_support::TempDir cache;
  // The cache starts empty, so the model can only come from the server. Its files land in a
  // subfolder named after `source.name`, here "tiny".
  embedding::SentenceModelOptions options{.cache_dir = cache.path(), .source = served_source(kFixture)};
  auto model = embedding::SentenceModel::create(options);
  ASSERT_TRUE(model.has_value()) << model.error();
  // Comparing the whole listing also catches a stray extra file, which looking up three names
  // would miss.
  EXPECT_EQ(test_support::file_names(cache / "tiny"),
            (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));
  EXPECT_EQ(test_support::read_all(cache / "tiny/model.safetensors"),
            test_support::read_all(kFixture / "model.safetensors"));
}

TEST_F(ModelDownload, BadFilesNeverReachTheModelFolder) {
  test_support::TempDir mirror;
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) fs::copy_file(kFixture / f, mirror / f);
  const std::string weights = test_support::read_all(kFixture / "model.safetensors");

  struct Case {
    const char* name;
    std::function<void(embedding::ModelSource&)> change;
    std::string error_part;
  };
  // The size cases shift the declared size by one against an unchanged body: one more than is
  // served, then one less. Each expects its own message, so a refusal for another reason fails the
  // case.
  const Case cases[] = {
      {"digest differs", [](embedding::ModelSource& s) { s.files[2].sha256 = std::string(64, '0'); }, "SHA-256"},
      {"size differs", [](embedding::ModelSource& s) { s.files[1].size += 1; }, "bytes"},
      {"larger than its size", [](embedding::ModelSource& s) { s.files[1].size -= 1; }, "larger than the expected"},
      {"file missing upstream", [](embedding::ModelSource& s) { s.files[0].name = "absent.json"; }, "download of"},
      {"not HTTPS", [](embedding::ModelSource& s) { s.base_url = "http://example.invalid/model"; }, "non-HTTPS"},
      {"weights disagree with the config",
       [&](embedding::ModelSource& s) {
         // Damage a shape in the header: the file parses but no longer fits the config.
         std::string bad = weights;
         const auto at = bad.find("[512,64]");
         ASSERT_NE(at, std::string::npos);
         bad.replace(at, 8, "[256,12]");  // same length keeps the header size
         test_support::write_all(mirror / "model.safetensors", bad);
         // Publishes the damaged bytes, which the server would otherwise not offer.
         s = served_source(mirror.path());
         // With no digest and a size of 0 to compare against, the refusal has to come from
         // checking the weights against the config.
         s.files[2] = {"model.safetensors", std::nullopt, 0};
       },
       "not usable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case overwrites this file, so restoring it on each pass keeps the cases independent
    // of their order.
    test_support::write_all(mirror / "model.safetensors", weights);
    embedding::ModelSource source = served_source(mirror.path());
    c.change(source);
    test_support::TempDir cache;
    fs::create_directories(cache / "tiny");
    auto result = embedding::download_model_files(source, cache / "tiny", false);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    EXPECT_TRUE(test_support::file_names(cache / "tiny").empty());  // no partial or temporary file left behind
  }
}

TEST_F(ModelDownload, WithoutDownloadsMissingFilesAreAnError) {
  test_support::TempDir cache;
  // The source is valid and served, so only the download setting can cause the error.
  embedding::SentenceModelOptions options{.cache_dir = cache.path(), .source = served_source(kFixture), .allow_download = false};
  auto model = embedding::SentenceModel::create(options);
  ASSERT_FALSE(model.has_value());
  EXPECT_NE(model.error().find("missing"), std::string::npos) << model.error();
}

}  // namespace
