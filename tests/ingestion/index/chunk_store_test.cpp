/*
 * Stores lists of text chunks as rows of the embeddings table in a temporary SQLite database and
 * checks what ends up there. The tests go mainly through the fixture's store, which runs
 * store_chunks_with with a cheap embedder and keeps the printed output, and then read the table
 * back over a new connection with rows. SetUp makes the schema first, so each test begins with an
 * empty embeddings table. The later tests break the database or refuse an insert midway and check
 * that the rows written before that point remain.
 */
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "embedding/embedder.hpp"
#include "ingestion/index/chunk_store.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"

namespace {

using namespace ingestion;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// rows fills this by position, so the order of the members matters: the five texts come first,
// then the blob, then the rowid.
struct Row {
  std::string chunk_id, entity_id, content, source_file, created_at;
  std::vector<std::uint8_t> embedding;
  std::int64_t rowid = 0;
};

// On a memory-backed folder the commits cost no disk flushes, which keeps the
// 2000-chunk case quick.
std::optional<std::string> fast_temp_folder() {
  // With an error code argument the check returns false where the folder does not exist, as on
  // systems other than Linux, instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  if (const char* tmp = std::getenv("TMPDIR")) return tmp;
  return std::nullopt;
}

// A chunk embedder that gives each text of a group what `one` gives it.
template <typename F>
ChunkEmbedder each(F one) {
  // The function object is copied into the closure, so the embedder stays usable after the
  // argument is gone. Whatever that object captured by reference must still outlive the call.
  // Vectors come back in the order of the texts, one for each.
  return [one](std::span<const std::string> texts) {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) out.push_back(one(t));
    return out;
  };
}

class ChunkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a database
    // without tables.
    ASSERT_TRUE(db::init_schema(db_path).has_value());
  }

  std::vector<Row> rows() {
    std::vector<Row> out;
    // A connection of its own sees only committed rows, so what comes back is what the storing
    // call really left in the database.
    auto conn = db::open_connection(db_path);
    EXPECT_TRUE(conn.has_value());
    auto stmt = conn->prepare(
        "SELECT chunk_id, entity_id, content, embedding, source_file, created_at, rowid FROM embeddings ORDER BY rowid");
    EXPECT_TRUE(stmt.has_value());
    while (*stmt->step()) {
      // The blob is column 3 of the query but comes after all the texts in Row, so the columns are
      // read out of order here.
      out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(4),
                     stmt->column_text(5), stmt->column_blob(3), stmt->column_int(6)});
    }
    return out;
  }

  // Returns void because the ASSERT macros leave the function with a plain return.
  void exec(const std::string& sql) {
    auto conn = db::open_connection(db_path);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec(sql).has_value()) << sql;
  }

  // Stores with a cheap deterministic embedder, output captured.
  vault::IngestionResult<std::size_t> store(const std::string& file, const std::vector<std::string>& chunks,
                                     std::vector<std::string>* messages = nullptr,
                                     const ChunkEmbedder& embed = each(embedding::fallback_embedding)) {
    // GoogleTest allows one capture of standard output at a time, so it is taken back before this
    // returns. A test must not have its own open when it calls store; a capture of standard error
    // does not clash.
    CaptureStdout();
    auto result = store_chunks_with(
        db_path, file, chunks, [&](const std::string& m) { if (messages) messages->push_back(m); }, embed);
    stdout_text = GetCapturedStdout();
    return result;
  }

  // Each text carries its zero-based position, so the content of the last row tells how far
  // storing got: "chunk text 4" is the fifth chunk.
  static std::vector<std::string> numbered(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("chunk text " + std::to_string(i));
    return out;
  }

  // Members are built in the order written here. TMPDIR has to be set before the folder is made,
  // and the folder has to exist before the key path and the database path are derived from it.
  test_support::ScopedEnv temp_folder{"TMPDIR", fast_temp_folder()};
  test_support::TempDir dir;
  test_support::ScopedEnv key{"VELMORANT_DB_KEY_FILE", (dir / "db.key").string()};
  std::string db_path = (dir / "memory.db").string();
  std::string stdout_text;
};

TEST_F(ChunkStoreTest, StoresEveryColumnInDocumentOrder) {
  const std::string file = (dir / "notes.md").string();
  const std::vector<std::string> chunks = {"first passage", "second passage", "first passage"};
  auto stored = store(file, chunks);
  ASSERT_TRUE(stored.has_value()) << to_string(stored.error());
  EXPECT_EQ(*stored, 3u);

  const auto got = rows();
  ASSERT_EQ(got.size(), 3u);  // equal texts at different positions are different rows
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The expected id is computed from text, file and position. Chunks 0 and 2 share text and
    // file, so only the position keeps them from replacing one another.
    EXPECT_EQ(got[i].chunk_id, chunk_id(chunks[i], file, i));
    EXPECT_EQ(got[i].entity_id, "profile-default");
    EXPECT_EQ(got[i].content, chunks[i]);
    EXPECT_EQ(got[i].source_file, file);
    EXPECT_EQ(got[i].created_at.size(), 19u);  // YYYY-MM-DD HH:MM:SS
    ASSERT_EQ(got[i].embedding.size(), 1536u);
    EXPECT_EQ(embedding::decode_embedding(got[i].embedding), embedding::fallback_embedding(chunks[i]));
  }
  // One line for each stored row, in document order, with the ids read back from the table.
  EXPECT_EQ(stdout_text, "[Velmorant] Stored chunk " + got[0].chunk_id + " from file " + file + "\n" +
                             "[Velmorant] Stored chunk " + got[1].chunk_id + " from file " + file + "\n" +
                             "[Velmorant] Stored chunk " + got[2].chunk_id + " from file " + file + "\n");
  // Chunk rows feed the keyword index.
  auto conn = db::open_connection(db_path);
  // Nothing here writes to the keyword index directly. Only the middle chunk holds the word, so
  // one hit shows that storing filled it.
  auto hits = conn->prepare("SELECT count(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'second'");
  ASSERT_TRUE(hits.has_value());
  ASSERT_TRUE(*hits->step());
  EXPECT_EQ(hits->column_int(0), 1);
}

TEST_F(ChunkStoreTest, StoringAgainReplacesRowsById) {
  const std::string file = (dir / "a.txt").string();
  ASSERT_TRUE(store(file, numbered(3)).has_value());
  // Timestamps have a resolution of one second, and both calls may fall within the same one. An
  // old date makes a rewritten row certain to differ.
  exec("UPDATE embeddings SET created_at = '2000-01-01 00:00:00'");
  const auto before = rows();
  ASSERT_TRUE(store(file, numbered(3)).has_value());
  const auto after = rows();
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i].chunk_id, before[i].chunk_id);
    EXPECT_NE(after[i].created_at, "2000-01-01 00:00:00");
    // The rows are ordered by rowid, so the last one before holds the highest. A larger value on
    // each row now means it was deleted and inserted anew, not updated in place: rowids 1 to 3
    // become 4 to 6.
    EXPECT_GT(after[i].rowid, before.back().rowid);
  }
  // The keyword index holds the rows stored, and none of those they replaced.
  auto conn = db::open_connection(db_path);
  ASSERT_TRUE(conn.has_value());
  // The docsize table of FTS5 has one row for each indexed document, so entries left over from the
  // replaced rows would raise its count from 3 to 6. The second query asks the same through a
  // search.
  for (const char* sql : {"SELECT COUNT(*) FROM embeddings_fts_docsize",
                          "SELECT COUNT(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'chunk'"}) {
    auto stmt = conn->prepare(sql);
    ASSERT_TRUE(stmt.has_value() && *stmt->step()) << sql;
    EXPECT_EQ(stmt->column_int(0), 3) << sql;
  }
  // With a rank of 1 FTS5 also compares the index with the table it takes its content from, and
  // the statement fails where they differ.
  ASSERT_TRUE(conn->exec("INSERT INTO embeddings_fts(embeddings_fts, rank) VALUES ('integrity-check', 1)").has_value());
}

TEST_F(ChunkStoreTest, ChunkIdsFollowTextPositionAndNormalisedPath) {
  const std::string path = (dir / "docs/a.md").string();
  // The path is normalised by the caller here before it goes into the id.
  const std::string base = chunk_id("text", util::normalize_path(path), 0);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(chunk_id("text2", util::normalize_path(path), 0), base);
  EXPECT_NE(chunk_id("text", util::normalize_path(path), 1), base);
  EXPECT_NE(chunk_id("text", util::normalize_path(path + "x"), 0), base);
  // Boundaries cannot move between path and position, or text and path.
  EXPECT_NE(chunk_id("text", "/v/f", 12), chunk_id("text", "/v/f1", 2));
  // Plain joining would give "x/v/f0" for both of these, just as the pair above would both end in
  // "/v/f12".
  EXPECT_NE(chunk_id("x", "/v/f", 0), chunk_id("x/v", "/f", 0));

  // Two spellings of one path store under one id.
  const std::string spelled = (dir / "docs/./sub/../a.md").string();
  // The docs folder is never created, so normalising has to work on the text of a path that does
  // not exist.
  ASSERT_TRUE(store(path, {"text"}).has_value());
  ASSERT_TRUE(store(spelled, {"text"}).has_value());
  const auto got = rows();
  // The second call came to the same id and replaced the first row; two ids would have left two
  // rows.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].chunk_id, base);
  EXPECT_EQ(got[0].source_file, util::normalize_path(path));
}

TEST_F(ChunkStoreTest, ProgressBeforeEveryThirdChunkFromFourChunks) {
  struct Case {
    std::size_t chunks;
    std::vector<std::string> messages;
  };
  // Messages come at positions 0, 3, 6 and so on, and name the position plus one. Seven chunks
  // therefore report 1, 4 and 7, while a list of three or fewer reports nothing.
  const Case cases[] = {
      {0, {}},
      {3, {}},
      {4, {"Indexing chunk 1 of 4...", "Indexing chunk 4 of 4..."}},
      {7, {"Indexing chunk 1 of 7...", "Indexing chunk 4 of 7...", "Indexing chunk 7 of 7..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks);
    std::vector<std::string> messages;
    // Each case has a file name of its own, so its ids never match the rows of an earlier case.
    auto stored = store((dir / ("p" + std::to_string(c.chunks))).string(), numbered(c.chunks), &messages);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, c.chunks);
    EXPECT_EQ(messages, c.messages);
  }
}

TEST_F(ChunkStoreTest, EmptyListOpensNothing) {
  std::vector<std::string> messages;
  int embedded = 0;
  CaptureStdout();
  // The database path lies in a folder that does not exist. Success, with the folder still absent
  // afterwards, shows that an empty list returns before anything is opened.
  auto stored = ingestion::store_chunks_with((dir / "no-such-folder/x.db").string(), "/f", {},
                                  [&](const std::string& m) { messages.push_back(m); },
                                  each([&](std::string_view t) { ++embedded; return embedding::fallback_embedding(t); }));
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, 0u);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(embedded, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

TEST_F(ChunkStoreTest, MoreThanTwoThousandChunksAreCappedWithAWarning) {
  const std::string file = (dir / "huge.csv").string();
  std::vector<std::string> messages;
  // One constant vector, copied for each text, keeps the embedding of 2000 chunks cheap.
  const std::vector<float> cheap(embedding::kEmbeddingDimension, 0.5f);
  // The warning goes to standard error, which store does not capture.
  CaptureStderr();
  auto stored = store(file, numbered(2001), &messages, each([&](std::string_view) { return cheap; }));
  EXPECT_EQ(GetCapturedStderr(), "[Velmorant] Warning: " + file +
                                     " produced 2001 chunks, exceeding the 2000 chunk cap — only the first 2000 will be "
                                     "embedded/indexed\n");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, 2000u);
  // Positions 0, 3, up to 1998 make 1998 / 3 + 1 = 667 messages. The last names chunk 1999, and
  // the total it gives is the capped 2000, not 2001.
  EXPECT_EQ(messages.size(), 667u);
  EXPECT_EQ(messages.back(), "Indexing chunk 1999 of 2000...");
  const auto got = rows();
  ASSERT_EQ(got.size(), 2000u);
  // The text numbered 1999 is the 2000th chunk, so the one dropped is the last.
  EXPECT_EQ(got.back().content, "chunk text 1999");
}

TEST_F(ChunkStoreTest, FailedOpenKeepsEarlierRows) {
  const std::string file = (dir / "twenty.txt").string();
  int calls = 0;
  // The second group is embedded before its connection opens: make the
  // database unopenable at that moment.
  auto embed = each([&](std::string_view text) {
    // The counter starts at zero and counts texts, so it equals the group size exactly once, at
    // the first text of the second group. By then the first group is already stored.
    if (calls++ == static_cast<int>(kChunksPerEmbedding)) {
      std::filesystem::rename(db_path, db_path + ".moved");
      // SQLite cannot open a directory as a database file, so the next open fails even for a user
      // whom file permissions would not stop.
      std::filesystem::create_directory(db_path);
    }
    return embedding::fallback_embedding(text);
  });
  auto stored = store(file, numbered(2 * kChunksPerEmbedding + 3), nullptr, embed);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind, vault::IngestionError::Kind::Embedding);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix. The
  // rest of the message is the database's own and is left open.
  EXPECT_EQ(to_string(stored.error()).rfind("Embedding generation failed: Cannot open database for chunk storage: ", 0), 0u)
      << to_string(stored.error());

  // The directory has to go first, because a file cannot be renamed onto a directory.
  std::filesystem::remove(db_path);
  std::filesystem::rename(db_path + ".moved", db_path);
  const auto got = rows();
  // Just the first group is there, which shows that it was committed before the second was
  // embedded.
  ASSERT_EQ(got.size(), kChunksPerEmbedding);
  EXPECT_EQ(got.back().content, "chunk text " + std::to_string(kChunksPerEmbedding - 1));
}

TEST_F(ChunkStoreTest, RowsBeforeARefusedInsertStayEvenInItsGroup) {
  // The sixth chunk of the second group is refused.
  const std::size_t refused_at = kChunksPerEmbedding + 5;
  // RAISE(ABORT) undoes only the statement that failed and leaves its transaction open, so the
  // group's earlier inserts can still be committed. Its text becomes the error message of the
  // insert.
  exec("CREATE TRIGGER refuse_one BEFORE INSERT ON embeddings WHEN NEW.content = 'chunk text " +
       std::to_string(refused_at) + "' BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  const std::string file = (dir / "many.txt").string();
  auto stored = store(file, numbered(2 * kChunksPerEmbedding));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), vault::IngestionError::embedding("Cannot insert chunk: refused here"));
  const auto got = rows();
  // Positions 0 up to refused_at - 1 are stored, which is refused_at rows: the whole first group
  // and five rows of the second.
  ASSERT_EQ(got.size(), refused_at);
  EXPECT_EQ(got.back().content, "chunk text " + std::to_string(refused_at - 1));
  // Each stored row is reported, and no other.
  std::size_t lines = 0;
  // Stepping one past each match lets the search find the next one instead of the same again.
  for (std::size_t at = 0; (at = stdout_text.find("Stored chunk ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, refused_at);
  EXPECT_NE(stdout_text.find("Stored chunk " + got.back().chunk_id + " from file " + file), std::string::npos);
}

TEST_F(ChunkStoreTest, RefusedInsertEndsTheCall) {
  // Chunk rows refer to this entity, so without it the first insert already breaks the foreign
  // key.
  exec("DELETE FROM entities WHERE entity_id = 'profile-default'");
  auto stored = store((dir / "a.txt").string(), numbered(2));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), vault::IngestionError::embedding("Cannot insert chunk: FOREIGN KEY constraint failed"));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(stdout_text, "");
}

}  // namespace
