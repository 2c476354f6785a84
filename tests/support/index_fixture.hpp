#pragma once
// A prepared database for the file-index tests, with a direct writer of chunk
// rows (the chunk store of ingestion lives a layer above these tests).
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/schema.hpp"
#include "embedding/embedder.hpp"
#include "support/db_fixture.hpp"

namespace test_support {

class IndexTest : public DbTest {
 protected:
  void SetUp() override {
    auto rc = db::init_database(db_path_);
    ASSERT_TRUE(rc.has_value()) << rc.error();
  }

  void add_chunk(const std::string& chunk_id, const std::string& content, std::optional<std::string> source_file,
                 const std::string& created_at = "2025-01-01 10:00:00",
                 std::optional<std::vector<float>> vector = std::nullopt) {
    if (!writer_) writer_.emplace(open());
    auto stmt = writer_->prepare(
        "INSERT INTO embeddings (chunk_id, content, source_file, created_at, embedding) VALUES (?, ?, ?, ?, ?)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_all(chunk_id, content, source_file, created_at).has_value());
    if (vector) {
      const auto bytes = embedding::encode_embedding(*vector);
      ASSERT_TRUE(stmt->bind_blob(5, bytes).has_value());
    } else {
      ASSERT_TRUE(stmt->bind(5, db::Null{}).has_value());
    }
    auto rc = stmt->run();
    ASSERT_TRUE(rc.has_value()) << rc.error().message;
  }

  // Groups many chunk writes into one transaction (one sync instead of many).
  void begin_writes() {
    if (!writer_) writer_.emplace(open());
    ASSERT_TRUE(writer_->exec("BEGIN").has_value());
  }
  void commit_writes() { ASSERT_TRUE(writer_->exec("COMMIT").has_value()); }

  std::int64_t count(const std::string& sql) { return std::stoll(scalar(sql)); }

  void TearDown() override { writer_.reset(); }

  // One connection for all chunk writes of a test (opening is the slow part).
  std::optional<db::GatedConnection> writer_;
};

}  // namespace test_support
