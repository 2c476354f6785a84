#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "embedding/embedder.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "ingestion/ingest_fixture.hpp"
#include "util/mutex.hpp"

namespace {

using namespace ingestion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `paragraphs` paragraphs of 120 words each: one chunk per paragraph.
std::string long_note(const std::string& word, int paragraphs) {
  std::string text;
  for (int p = 0; p < paragraphs; ++p) {
    for (int w = 0; w < 120; ++w) text += word + std::to_string(p) + (w % 12 == 11 ? ". " : " ");
    text += "\n\n";
  }
  return text;
}

// Every row of a query on `db_path`, its columns joined by "|", in order.
std::vector<std::string> rows_of(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> out;
  auto conn = db::open_connection(db_path);
  EXPECT_TRUE(conn.has_value());
  if (!conn) return out;
  auto stmt = conn->prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return out;
  while (stmt->step().value_or(false)) {
    std::string row;
    for (int c = 0; c < stmt->column_count(); ++c) row += (c ? "|" : "") + stmt->column_text(c);
    out.push_back(row);
  }
  return out;
}

// Named moments one thread waits for and another announces.
class Moments {
 public:
  void reach(const std::string& name) {
    {
      util::MutexLock lock(mutex_);
      reached_.insert(name);
    }
    changed_.notify_all();
  }
  bool reached(const std::string& name) {
    util::MutexLock lock(mutex_);
    return reached_.contains(name);
  }
  // False when `name` was not reached within a minute.
  bool wait_for(const std::string& name) {
    util::MutexLock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&]() REQUIRES(mutex_) { return reached_.contains(name); });
  }

 private:
  util::Mutex mutex_;
  std::condition_variable_any changed_;
  std::set<std::string> reached_ GUARDED_BY(mutex_);
};

class IngestBatchTest : public ingest_test::IngestTest {
 protected:
  // The digest vectors of the texts, recording how many texts each call got.
  ChunkEmbedder recording_embedder() {
    return [this](std::span<const std::string> texts) {
      calls_.push_back(texts.size());
      return embedding::embed_texts(texts);
    };
  }

  std::vector<std::size_t> calls_;
};

TEST_F(IngestBatchTest, StoresTheSameChunksVectorsAndRecordsAsOneFileAtATime) {
  // A few short notes, a table, a concept document, an empty file, a broken
  // one, and last a note that fills the batch past its size.
  const std::vector<std::string> files = {
      write("a.md", "# Garden\n\nThe beans went in on Sunday.\n\n" + long_note("bean", 3)),
      write("b.txt", "Budget review moved to Thursday."),
      write("sheet.csv", "date,item,amount\n2026-03-01,rope,4\n2026-03-02,nails,7\n"),
      write("topics/graphs.md", "---\ntype: concept\ntitle: Graphs\n---\nNodes and edges.\n"),
      write("empty.txt", ""),
      write("broken.docx", "not a zip archive"),
      write("c.md", long_note("kestrel", 2)),
      write("big.md", long_note("heron", static_cast<int>(kBatchChunks))),
  };
  const std::string one_db = (dir_ / "one.db").string();
  ASSERT_TRUE(db::init_schema(one_db).has_value());
  captured([&] {
    for (const std::string& file : files) ingest_or_update_file(file, one_db, app_);
  });
  captured([&] {
    IngestBatch batch(db_path_, app_, recording_embedder());
    for (const std::string& file : files) batch.add(file);
  });

  const std::vector<std::string> queries = {
      "SELECT chunk_id, source_file, content, hex(embedding) FROM embeddings ORDER BY chunk_id",
      "SELECT file_path, index_status, COALESCE(skip_reason, '') FROM file_cache ORDER BY file_path",
      "SELECT content FROM timeline_events ORDER BY content",
      "SELECT source_file, sheet_name, rows FROM structured_tables ORDER BY source_file",
      "SELECT subject_id, predicate, object_id FROM knowledge_graph ORDER BY 1, 2, 3",
  };
  for (const std::string& sql : queries) {
    SCOPED_TRACE(sql);
    const auto expected = rows_of(one_db, sql);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(rows_of(db_path_, sql), expected);
  }
  // The concept document is embedded as it is read; every other chunk went
  // through the embedder in one call.
  const std::size_t total = std::stoul(rows_of(one_db, "SELECT COUNT(*) FROM embeddings").front());
  EXPECT_EQ(chunks_of(files.back()), std::to_string(kBatchChunks));
  EXPECT_THAT(calls_, ElementsAre(1u, total - 1));
}

TEST_F(IngestBatchTest, WhileABatchIsEmbeddedTheNextFilesAreReadAndTheBatchBeforeIsStored) {
  // Each of the two long notes fills a batch alone; the concept document
  // between them is embedded as it is read, the short note at the end.
  const std::vector<std::string> files = {
      write("first.md", long_note("alpha", static_cast<int>(kBatchChunks))),
      write("topics/nodes.md", "---\ntype: concept\ntitle: Nodes\n---\n" + long_note("node", 4)),
      write("second.md", long_note("beta", static_cast<int>(kBatchChunks))),
      write("third.md", "Notes on the meadow."),
  };
  const std::string one_db = (dir_ / "one.db").string();
  ASSERT_TRUE(db::init_schema(one_db).has_value());
  captured([&] {
    for (const std::string& file : files) ingest_or_update_file(file, one_db, app_);
  });
  recorder_.clear();

  Moments moments;
  recorder_.on_event([&](const util::Json& e) {
    const std::string path = e.value("file_path", "");
    const std::string message = e["progress_message"].is_string() ? e["progress_message"].get<std::string>() : "";
    // Its chunks are embedded once it started, before it is stored.
    if (path == files[1] && message == "Starting ingestion...") moments.reach("concept embeds next");
    if (path == files[0] && e["status"] == "completed") moments.reach("first stored");
  });
  std::vector<std::string> calls;  // the first word of each call's first text, then its size
  bool first_waited = false, second_waited = false, concept_alone = false;
  const ChunkEmbedder embed = [&](std::span<const std::string> texts) {
    const std::string word = texts.front().substr(0, texts.front().find_first_of("0123456789"));
    calls.push_back(word + " " + std::to_string(texts.size()));
    // The first batch is still being embedded when the concept document,
    // read after it, is about to be embedded: that waits for the batch.
    if (word == "alpha") first_waited = moments.wait_for("concept embeds next");
    if (word == "node") concept_alone = moments.reached("alpha returned");
    // The first batch is stored while the second is embedded.
    if (word == "beta") second_waited = moments.wait_for("first stored");
    auto vectors = embedding::embed_texts(texts);
    if (word == "alpha") moments.reach("alpha returned");
    return vectors;
  };
  captured([&] {
    IngestBatch batch(db_path_, app_, embed);
    for (const std::string& file : files) batch.add(file);
  });
  recorder_.on_event(nullptr);

  EXPECT_TRUE(first_waited);
  EXPECT_TRUE(second_waited);
  EXPECT_TRUE(concept_alone);
  const std::string batch = std::to_string(kBatchChunks);
  EXPECT_THAT(calls, ElementsAre("alpha " + batch, "node 4", "beta " + batch, "Notes on the meadow. 1"));
  for (const std::string& file : files)
    EXPECT_THAT(recorder_.outcomes_of(file), ElementsAre("processing", "completed")) << file;
  for (const char* sql :
       {"SELECT chunk_id, source_file, content, hex(embedding) FROM embeddings ORDER BY chunk_id",
        "SELECT file_path, index_status FROM file_cache ORDER BY file_path",
        "SELECT content FROM timeline_events ORDER BY content",
        "SELECT subject_id, predicate, object_id FROM knowledge_graph ORDER BY 1, 2, 3"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(rows_of(db_path_, sql), rows_of(one_db, sql));
  }
}

TEST_F(IngestBatchTest, ADocumentThatFailsLeavesItsBatchMatesStored) {
  struct Case {
    std::string name;
    std::string file;     // the document that fails
    std::string content;
    std::string detail;   // its error holds this
    int after_chunks;     // of the last document: a full batch goes to the embedding thread
  };
  const int full = static_cast<int>(kBatchChunks);
  const std::vector<Case> cases = {
      {"unreadable", "broken.docx", "not a zip archive", "", 1},
      {"embedding throws", "poison.md", "This note holds the poison word.", "encoder fault", 1},
      {"embedding throws on the thread", "poison.md", "This note holds the poison word.", "encoder fault", full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = write(c.name + "/before.md", "Notes on the river walk.");
    const std::string failing = write(c.name + "/" + c.file, c.content);
    const std::string after =
        write(c.name + "/after.md", c.after_chunks == 1 ? "Notes on the hill walk." : long_note("hill", c.after_chunks));
    // Any call that meets the poison word fails as a whole.
    const ChunkEmbedder embed = [](std::span<const std::string> texts) {
      for (const std::string& text : texts)
        if (text.find("poison") != std::string::npos) throw std::runtime_error("encoder fault");
      return embedding::embed_texts(texts);
    };
    captured([&] {
      IngestBatch batch(db_path_, app_, embed);
      for (const std::string& file : {before, failing, after}) batch.add(file);
    });
    // The embedder's fault is told, then each document is embedded alone.
    if (c.file == "poison.md") {
      EXPECT_THAT(err_, HasSubstr("Embedding 3 documents together failed: encoder fault"));
    }
    EXPECT_EQ(chunks_of(before), "1");
    EXPECT_EQ(chunks_of(after), std::to_string(c.after_chunks));
    for (const std::string& file : {before, after}) {
      EXPECT_EQ(cache_status(file), "indexed") << file;
      EXPECT_THAT(recorder_.outcomes_of(file), ElementsAre("processing", "completed")) << file;
    }
    EXPECT_EQ(chunks_of(failing), "0");
    EXPECT_THAT(recorder_.outcomes_of(failing), ElementsAre("processing", "failed"));
    const std::string error = recorder_.status_of(failing).back()["error"];
    EXPECT_THAT(error, ::testing::StartsWith("Document extraction failed for " + failing + ": "));
    EXPECT_THAT(error, HasSubstr(c.detail));
  }
}

TEST_F(IngestBatchTest, ADocumentRemovedOrRewrittenWhileQueuedIsNotStoredAsItWas) {
  const std::string kept = write("kept.md", "Notes on the orchard.");
  const std::string removed = write("removed.md", "Notes on the shed.");
  const std::string rewritten = write("rewritten.md", "Notes on the pond.");
  // While the batch embeds, one file goes and one is written again, each
  // reported as the watcher would report it.
  const ChunkEmbedder embed = [&](std::span<const std::string> texts) {
    if (std::filesystem::exists(removed)) {
      std::filesystem::remove(removed);
      handle_path_change(removed, db_path_, app_);
      write("rewritten.md", "Notes on the pond and its newts.");
      handle_path_change(rewritten, db_path_, app_);
    }
    return embedding::embed_texts(texts);
  };
  captured([&] {
    IngestBatch batch(db_path_, app_, embed);
    for (const std::string& file : {kept, removed, rewritten}) batch.add(file);
  });
  EXPECT_EQ(all_content_of(kept), "Notes on the orchard.");
  EXPECT_EQ(chunks_of(removed), "0");
  EXPECT_EQ(cache_status(removed), "<none>");
  EXPECT_EQ(recorder_.outcomes_of(removed).back(), "deleted");
  EXPECT_THAT(out_, HasSubstr("Skipping duplicate in-flight ingestion for: " + rewritten));
  // The rewritten file is taken again once its queued run has ended.
  EXPECT_TRUE(ingest_test::eventually([&] { return all_content_of(rewritten) == "Notes on the pond and its newts."; },
                                      std::chrono::seconds(10)));
}

// A file replaced by a folder of the same name while its run reads, embeds
// or stores it leaves no records behind, whenever the folder comes: before
// the run checks the file is still there, or after.
TEST_F(IngestBatchTest, AFileReplacedByAFolderWhileItIsIndexedLeavesNoRecords) {
  struct Case {
    std::string name;
    bool batch_fails;  // its vectors then come from a call of its own, after the check
  };
  for (const Case& c : {Case{"while-batched", false}, Case{"while-stored", true}}) {
    SCOPED_TRACE(c.name);
    const std::string note = write(c.name + ".md", long_note("meadow", 3));
    bool replaced = false;
    int calls = 0;
    const ChunkEmbedder embed = [&](std::span<const std::string> texts) -> std::vector<std::vector<float>> {
      if (c.batch_fails && calls++ == 0) throw std::runtime_error("encoder fault");
      if (!replaced) {
        replaced = true;
        std::filesystem::remove(note);
        write(c.name + ".md/inside.md", "A note in the folder that took the name.");
        handle_path_change(note, db_path_, app_);  // as the watcher reports it
      }
      return embedding::embed_texts(texts);
    };
    captured([&] {
      IngestBatch batch(db_path_, app_, embed);
      batch.add(note);
    });
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(ingest_test::eventually([&] { return chunks_of(note) == "0" && cache_status(note) == "<none>"; },
                                        std::chrono::seconds(10)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'file:" + note + "'"), "0");
    EXPECT_TRUE(util::wait_for_background_work(std::chrono::seconds(30)));
    EXPECT_EQ(chunks_of(note), "0");
  }
}

}  // namespace
