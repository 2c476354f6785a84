/*
 * Gives graph tests an initialized database and direct ways to fill and read its tables. Each
 * helper opens its own connection through the base fixture and runs one statement, so rows go in
 * without passing through the graph store's own functions.
 */
#pragma once
// A prepared database for the graph store tests, with helpers that write rows
// directly (so a test sets up exactly the state it needs).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace test_support {

class GraphTest : public DbTest {
 protected:
  // A fatal failure here keeps the test body from running without a schema.
  void SetUp() override { ASSERT_TRUE(db::init_database(db_path_).has_value()); }

  void insert_entity(const std::string& id, const std::string& type, const std::string& name,
                     std::optional<std::string> metadata = std::nullopt) {
    auto conn = open();
    // The rowid is set explicitly to one above the highest, starting at 1 in an empty table.
    auto stmt = conn.prepare(
        "INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES (?, (SELECT "
        "COALESCE(MAX(rowid), 0) + 1 FROM entities), ?, ?, ?)");
    // The chain stops at the first failing step, so a failed prepare is never dereferenced. A
    // failure leaves only this helper; the calling test runs on.
    ASSERT_TRUE(stmt && stmt->bind_all(id, type, name, metadata) && stmt->run()) << conn.error_message();
  }

  void insert_triple(const std::string& triple_id, const std::string& subject, const std::string& predicate,
                     const std::string& object, double confidence = 1.0) {
    auto conn = open();
    auto stmt = conn.prepare(
        "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) VALUES (?, ?, "
        "?, ?, ?)");
    ASSERT_TRUE(stmt && stmt->bind_all(triple_id, subject, predicate, object, confidence) && stmt->run())
        << conn.error_message();
  }

  void insert_chunk(const std::string& chunk_id, const std::string& source_file, const std::string& content,
                    const std::string& entity_id = "profile-default") {
    auto conn = open();
    auto stmt = conn.prepare(
        "INSERT INTO embeddings (chunk_id, entity_id, content, source_file) VALUES (?, ?, ?, ?)");
    ASSERT_TRUE(stmt && stmt->bind_all(chunk_id, entity_id, content, source_file) && stmt->run())
        << conn.error_message();
  }

  // All triples as "subject|predicate|object|confidence" in insertion order.
  std::string triples() {
    // The inner query fixes the order before the rows are joined with semicolons, as in
    // "a|knows|b|0.5;a|knows|c|0.5". COALESCE covers the empty table, where group_concat gives
    // NULL.
    return scalar(
        "SELECT COALESCE(group_concat(t, ';'), '') FROM (SELECT subject_id || '|' || predicate || '|' || object_id "
        "|| '|' || confidence_score AS t FROM knowledge_graph ORDER BY rowid)");
  }
};

}  // namespace test_support
