// The chunk rows held in memory against the file, side by side: after every
// kind of change, in a snapshot behind the rows held, and while a writer
// changes rows under a reader.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "db/search/chunk_rows.hpp"
#include "db/search/vector_index.hpp"
#include "support/index_fixture.hpp"

namespace {

// Only the first element differs between vectors, which is why vector_text can tell them apart by
// printing that one number: vec(23) shows as "23.000000".
std::vector<float> vec(float first) {
  std::vector<float> v(384, 0.25f);
  v[0] = first;
  return v;
}

std::string vector_text(const std::optional<std::vector<float>>& v) {
  return v ? std::to_string((*v)[0]) : "none";
}

// Starts each test with twenty chunks, five in each of four files, and offers one comparison: the
// same chunks rendered as text lines, once from the rows held in memory and once by plain SQL,
// must be equal.
class ChunkRowsTest : public test_support::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    auto conn = open();
    ASSERT_TRUE(db::vector_index::read_change_stamp(conn).valid());  // puts the change log in place
    begin_writes();
    for (int f = 0; f < 4; ++f)
      for (int i = 0; i < 5; ++i) {
        // Every value can be traced back to its chunk: f2c3 has the text "text of f2c3", lies in
        // /v/f2.md and has a vector starting with 23.
        const std::string id = "f" + std::to_string(f) + "c" + std::to_string(i);
        add_chunk(id, "text of " + id, "/v/f" + std::to_string(f) + ".md", "2025-01-01 10:00:00",
                  vec(static_cast<float>(f * 10 + i)));
      }
    commit_writes();
  }

  // Asks for more than SetUp writes: file 4, a sixth chunk per file and "moved" have no row at
  // first. They come out as "gone", so the answer for an absent chunk is compared too, and chunks
  // a test adds later under these ids are picked up.
  static std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (int f = 0; f < 5; ++f)
      for (int i = 0; i < 6; ++i) out.push_back("f" + std::to_string(f) + "c" + std::to_string(i));
    out.push_back("moved");
    return out;
  }

  // Each chunk as one line: its columns, vector and place in its file.
  // `held` reads through the rows kept in memory, else by statements alone;
  // both in `conn`'s current transaction.
  std::vector<std::string> lines(db::Connection& conn, bool held) {
    std::vector<std::string> out;
    const auto all = ids();
    if (held) {
      // The stamp is read inside the caller's transaction, so the rows are requested for the very
      // state the SQL branch sees.
      auto rows = db::ChunkRows::for_snapshot(conn, db::vector_index::peek_change_stamp(conn));
      auto found = rows.by_chunk_id(conn, all);
      EXPECT_TRUE(found.has_value());
      if (!found) return out;
      // Answers come in the order of the ids asked for, with an empty entry for a chunk that does
      // not exist, so entry k belongs to all[k].
      for (std::size_t k = 0; k < all.size(); ++k) {
        const auto& row = (*found)[k];
        if (!row) {
          out.push_back(all[k] + " gone");
          continue;
        }
        // The same row by its id.
        const std::int64_t rowid = row->rowid;
        auto again = rows.by_rowid(conn, std::span<const std::int64_t>(&rowid, 1));
        EXPECT_TRUE(again && (*again)[0] && (*again)[0]->content == row->content);
        std::string place = "-";
        if (row->source_file) {
          auto lists = rows.rows_of_files(conn, std::span<const std::string>(&*row->source_file, 1));
          EXPECT_TRUE(lists.has_value());
          if (lists) {
            const auto& list = *(*lists)[0];
            // The file's list holds rowids in ascending order, so the lower bound is the number of
            // rows before this one. In the starting data f0c2 gives "2/5", matching the two COUNT
            // subqueries of the SQL branch.
            const auto at = std::lower_bound(list.begin(), list.end(), rowid) - list.begin();
            place = std::to_string(at) + "/" + std::to_string(list.size());
          }
        }
        // Prints the row's own chunk_id, not the id asked for, so a row returned for the wrong
        // chunk shows as a difference.
        out.push_back(row->chunk_id + " " + row->content + " " + row->source_file.value_or("null") + " " +
                      row->created_at + " " + vector_text(row->vector) + " " + place);
      }
      return out;
    }
    for (const auto& id : all) {
      auto stmt = conn.prepare(
          "SELECT e.content, e.source_file, e.created_at, e.embedding, "
          "(SELECT COUNT(*) FROM embeddings b WHERE b.source_file = e.source_file AND b.rowid < e.rowid), "
          "(SELECT COUNT(*) FROM embeddings t WHERE t.source_file = e.source_file) FROM embeddings e WHERE chunk_id = ?");
      EXPECT_TRUE(stmt && stmt->bind(1, id));
      if (!stmt || !*stmt->step()) {
        out.push_back(id + " gone");
        continue;
      }
      std::optional<std::vector<float>> v;
      if (!stmt->is_null(3)) v = embedding::decode_embedding(stmt->column_blob(3));
      // With a NULL path the subqueries match nothing and would give "0/0"; the dash keeps this
      // equal to the held branch, which looks up no file then.
      const std::string place =
          stmt->is_null(1) ? "-" : std::to_string(stmt->column_int(4)) + "/" + std::to_string(stmt->column_int(5));
      out.push_back(id + " " + stmt->column_text(0) + " " + stmt->column_optional_text(1).value_or("null") + " " +
                    stmt->column_text(2) + " " + vector_text(v) + " " + place);
    }
    return out;
  }

  // Held and read alike, in one snapshot of a connection of its own.
  void expect_alike(const std::string& label) {
    auto conn = open();
    // A plain BEGIN takes no snapshot until the first read. The SQL read therefore fixes it, and
    // both held reads that follow must answer for that same state even if others write meanwhile.
    ASSERT_TRUE(conn.exec("BEGIN").has_value());
    const auto want = lines(conn, false);
    EXPECT_EQ(lines(conn, true), want) << label;
    // The second call starts from whatever the first one loaded or brought up to date, so rows
    // stored wrongly on the way in show up here.
    EXPECT_EQ(lines(conn, true), want) << label << " (held)";
    ASSERT_TRUE(conn.exec("COMMIT").has_value());
  }

  void run(const std::string& sql) {
    // Opened at first need and then kept. Outside a transaction each statement commits by itself,
    // so the next expect_alike, on its own connection, sees the change.
    if (!writer_) writer_.emplace(open());
    auto rc = writer_->exec(sql);
    ASSERT_TRUE(rc.has_value()) << sql << ": " << rc.error().message;
  }
};

TEST_F(ChunkRowsTest, HeldRowsAnswerAsTheFileThroughEveryKindOfChange) {
  expect_alike("first read");
  const auto first = db::chunk_row_stats(*writer_);
  EXPECT_GT(first.rows, 0u);
  EXPECT_GT(first.files, 0u);

  // The order is part of the test, since each change works on what the earlier ones left. f1c0,
  // for example, has moved to /v/f2.md by the time /v/f1.md is emptied, so it must survive that
  // deletion.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"content updated", [&] { run("UPDATE embeddings SET content = 'new words' WHERE chunk_id = 'f0c1'"); }},
      {"moved to another held file", [&] { run("UPDATE embeddings SET source_file = '/v/f2.md' WHERE chunk_id = 'f1c0'"); }},
      {"deleted", [&] { run("DELETE FROM embeddings WHERE chunk_id = 'f3c2'"); }},
      {"inserted into a held file", [&] { add_chunk("f0c5", "late chunk", "/v/f0.md"); }},
      {"inserted into a new file", [&] { add_chunk("f4c0", "other file", "/v/f4.md", "2025-02-02 00:00:00", vec(7)); }},
      {"replaced under its chunk id", [&] {
         // REPLACE removes the old row and inserts a new one with a fresh rowid, so the chunk
         // moves to the end of its file, and it loses its vector because none is given.
         run("INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file) VALUES ('f2c2', 'replaced', '/v/f2.md')");
       }},
      {"vector changed", [&] {
         auto stmt = writer_->prepare("UPDATE embeddings SET embedding = ? WHERE chunk_id = 'f2c3'");
         ASSERT_TRUE(stmt && stmt->bind_blob(1, embedding::encode_embedding(vec(99))) && stmt->run());
       }},
      {"path taken away", [&] { run("UPDATE embeddings SET source_file = NULL WHERE chunk_id = 'f2c4'"); }},
      {"a whole file deleted", [&] { run("DELETE FROM embeddings WHERE source_file = '/v/f1.md'"); }},
      {"more changes than are taken out one by one", [&] {
         begin_writes();
         // These ids are not among those compared, but they show in the places of file 3: with
         // f3c2 deleted earlier, f3c4 goes from "3/4" to "3/2104".
         for (int i = 0; i < 2100; ++i) add_chunk("bulk" + std::to_string(i), "bulk", "/v/f3.md");
         commit_writes();
       }},
  };
  for (const auto& [label, change] : changes) {
    change();
    expect_alike(label);
  }
  // Equal answers alone would also come from reading the file every time; the grown hit count
  // shows that held rows were used.
  EXPECT_GT(db::chunk_row_stats(*writer_).hits, first.hits);
}

TEST_F(ChunkRowsTest, ASnapshotOlderThanTheHeldRowsReadsTheFile) {
  auto old = open();
  ASSERT_TRUE(old.exec("BEGIN").has_value());
  const auto before = lines(old, false);  // the read pins this snapshot
  run("UPDATE embeddings SET content = 'changed later' WHERE chunk_id = 'f0c0'");
  add_chunk("f0c5", "added later", "/v/f0.md");
  expect_alike("newer");  // the held rows move on past the old snapshot
  // The rows held are now ahead of this snapshot, yet it must still see the old text of f0c0, no
  // f0c5 and five rows in /v/f0.md.
  EXPECT_EQ(lines(old, true), before);
  ASSERT_TRUE(old.exec("COMMIT").has_value());
  // Serving the old snapshot must not have put its outdated rows among those held for newer
  // readers.
  expect_alike("after");
}

// While one search brings the held rows up to date, another whose snapshot is
// as far ahead reads the rows and files the log names since from the file and
// the rest as held: the same answers as the file, taken from what is held.
TEST_F(ChunkRowsTest, ASearchBesideAnotherBringingTheRowsUpToDateReadsOnlyWhatChanged) {
  // Fills the held rows first. The writes below are not followed by a held read, so they are all
  // still waiting in the log when the advancer starts.
  expect_alike("first read");
  run("UPDATE embeddings SET content = 'new words' WHERE chunk_id = 'f0c1'");
  run("UPDATE embeddings SET source_file = '/v/f2.md' WHERE chunk_id = 'f1c0'");
  run("DELETE FROM embeddings WHERE chunk_id = 'f3c2'");
  add_chunk("f0c5", "late chunk", "/v/f0.md");
  run("INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file) VALUES ('f2c2', 'replaced', '/v/f2.md')");

  auto advancer = open();
  ASSERT_TRUE(advancer.exec("BEGIN").has_value());
  const auto stamp = db::vector_index::peek_change_stamp(advancer);
  using Self = std::remove_pointer_t<decltype(this)>;
  // SQLite takes a plain function pointer, so the callback cannot capture; what it needs and finds
  // travels through this struct.
  struct Beside {
    Self* test;
    bool ran = false;
    std::vector<std::string> want, got;
    std::uint64_t hits = 0;
  } beside{this, false, {}, {}, 0};
  // The other search runs while the advancer reads the log, its part taken.
  sqlite3_progress_handler(
      advancer.handle(), 1,
      [](void* data) {
        auto* b = static_cast<Beside*>(data);
        // The handler is called again and again while the advancer's statements run. The flag lets
        // only the first call do the work, and returning 0 lets the statement go on, where any
        // other value would interrupt it.
        if (b->ran) return 0;
        b->ran = true;
        // A separate connection is needed, as a progress handler must not use the connection that
        // is calling it.
        auto conn = b->test->open();
        EXPECT_TRUE(conn.exec("BEGIN").has_value());
        const auto before = db::chunk_row_stats(conn).hits;
        b->want = b->test->lines(conn, false);
        b->got = b->test->lines(conn, true);
        // Only the held read goes through ChunkRows, so the difference counts its hits and not
        // those of earlier reads.
        b->hits = db::chunk_row_stats(conn).hits - before;
        EXPECT_TRUE(conn.exec("COMMIT").has_value());
        return 0;
      },
      &beside);
  auto rows = db::ChunkRows::for_snapshot(advancer, stamp);
  // Taken off before the advancer is used again, because the handler points at a local variable
  // that ends with this test.
  sqlite3_progress_handler(advancer.handle(), 0, nullptr, nullptr);
  // Had the advancer run no statement, the callback would never have fired and two empty lists
  // would compare equal.
  ASSERT_TRUE(beside.ran);
  EXPECT_EQ(beside.got, beside.want);
  EXPECT_GT(beside.hits, 0u) << "the rows that did not change came from what is held";
  ASSERT_TRUE(advancer.exec("COMMIT").has_value());
  expect_alike("after both");
}

TEST_F(ChunkRowsTest, AReaderBesideAWriterSeesItsOwnSnapshot) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto conn = open();
    for (int i = 0; i < 300; ++i) {
      // Over 60 rounds each of the twenty ids meets each remainder by 3, so all of them are both
      // deleted and written. Round 7, for example, puts f3c2 into /v/f2.md, which also moves
      // chunks between files.
      const std::string id = "f" + std::to_string(i % 4) + "c" + std::to_string(i % 5);
      auto stmt = conn.prepare(i % 3 == 0 ? "DELETE FROM embeddings WHERE chunk_id = ?1"
                                          : "INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file) "
                                            "VALUES (?1, 'round ' || ?2, '/v/f' || (?2 % 5) || '.md')");
      // The DELETE has just one parameter, so the round number is bound only for the INSERT, where
      // ?2 is used twice but bound once.
      const bool ran = stmt && stmt->bind(1, id) && (i % 3 == 0 || stmt->bind(2, static_cast<std::int64_t>(i))) &&
                       stmt->run();
      // An ASSERT here would return from the lambda before done is set, and the reader below would
      // loop forever; the check and break still reach that line.
      EXPECT_TRUE(ran) << "write " << i;
      if (!ran) break;
    }
    done = true;
  });
  auto conn = open();
  int rounds = 0;
  // At least three rounds run even when the writer finishes before the reader has begun.
  while (!done.load() || rounds < 3) {
    ASSERT_TRUE(conn.exec("BEGIN").has_value());
    const auto want = lines(conn, false);
    // The writer may commit between the two reads, so the held rows can be asked for a snapshot
    // that is already behind the file; the lines must match regardless.
    ASSERT_EQ(lines(conn, true), want) << "round " << rounds;
    ASSERT_TRUE(conn.exec("COMMIT").has_value());
    ++rounds;
  }
  writer.join();
}

}  // namespace
