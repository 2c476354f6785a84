// File cache, chunk reads, removal, provenance and the inventory: the records
// ingestion keeps per file and the ways agents reach them by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "db/clear_data.hpp"
#include "db/files/chunks.hpp"
#include "db/files/file_cache.hpp"
#include "db/files/file_inventory.hpp"
#include "db/files/removal.hpp"
#include "db/files/watch_roots.hpp"
#include "db/provenance/provenance.hpp"
#include "db/search/hybrid_search.hpp"
#include "support/index_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::IndexTest;

// These tests drive the db functions for file records against the database at db_path_ and then
// read the tables back with raw SQL, so both the returned value and the stored rows are checked.
// Most tests follow one path: chunks and rows are put in through add_chunk and exec, one db call
// is made, and scalar or count shows what is left. Paths are the shared key, and the tests keep
// pinning which spellings count as the same file: "./" segments and backslashes do, a difference
// in case does not. Three tests also run a change against a second connection or a thread, to fix
// what a reader may see halfway through. Several tests build each step on the rows the previous
// step left, so their statements cannot be reordered.
class FileRecordsTest : public IndexTest {};

TEST_F(FileRecordsTest, FileCacheComparesTheExactTextsAndRowsAreWrittenWhole) {
  // The time is kept and compared as text, not as an instant. The lookups below use the same
  // moment written in UTC and the same moment with six fraction digits, and both must miss.
  const std::string t = "2025-03-01T09:30:12.345+01:00";
  EXPECT_FALSE(db::cached_file_state(db_path_, "/v/a.txt", t, 10).value());
  EXPECT_EQ(db::cached_skip_reason(db_path_, "/v/a.txt", t, 10).value(), std::nullopt);

  // The path is given with a "./" segment and a trailing slash, yet the next lookup finds it as
  // "/v/a.txt", so the path is normalised before it is stored.
  ASSERT_TRUE(db::mark_file_skipped(db_path_, "/v/./a.txt/", t, 10, "No extractable content").has_value());
  EXPECT_TRUE(db::cached_file_state(db_path_, "/v/a.txt", t, 10).value());
  EXPECT_FALSE(db::cached_file_state(db_path_, "/v/a.txt", "2025-03-01T08:30:12.345+00:00", 10).value());
  EXPECT_FALSE(db::cached_file_state(db_path_, "/v/a.txt", "2025-03-01T09:30:12.345000+01:00", 10).value());
  // The size is part of the match too: one byte more and the entry no longer counts as current.
  EXPECT_FALSE(db::cached_file_state(db_path_, "/v/a.txt", t, 11).value());
  EXPECT_EQ(db::cached_skip_reason(db_path_, "/v/a.txt", t, 10).value(), "No extractable content");

  // Marking the file as indexed must overwrite the whole row. If only the status changed, the old
  // skip reason would stay beside it and the file would still be reported as skipped.
  ASSERT_TRUE(db::mark_file_indexed(db_path_, "/v/a.txt", t, 10).has_value());
  EXPECT_EQ(scalar("SELECT index_status || ':' || ifnull(skip_reason, 'NULL') FROM file_cache"), "indexed:NULL");
  EXPECT_EQ(db::cached_skip_reason(db_path_, "/v/a.txt", t, 10).value(), std::nullopt);

  // A row in the old backslash form goes with the delete, and a missing row is no error.
  exec("INSERT INTO file_cache (file_path, last_modified, file_size) VALUES ('/v\\b.txt', '', 0), "
       "('/V/b.txt', '', 0)");
  ASSERT_TRUE(db::delete_file_cache_entry(db_path_, "/v/a.txt").has_value());
  ASSERT_TRUE(db::delete_file_cache_entry(db_path_, "/v/nothing.txt").has_value());
  // The two rows just inserted are what remains: a.txt has gone and the delete of nothing.txt
  // touched nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache"), 2);
  // The forward-slash path also takes the row stored with a backslash. "/V/b.txt" survives because
  // its folder differs in case.
  ASSERT_TRUE(db::delete_file_cache_entry(db_path_, "/v/b.txt").has_value());
  EXPECT_EQ(scalar("SELECT group_concat(file_path) FROM file_cache"), "/V/b.txt");
}

TEST_F(FileRecordsTest, PagesWindowsAndPositionsCoverEveryStoredFormOfADocument) {
  for (int i = 0; i < 9; ++i) {
    // Chunks 3 and 4 were stored under an older, unnormalised form of the path.
    add_chunk("r" + std::to_string(i), "part " + std::to_string(i), i == 3 || i == 4 ? "/v/./report.md" : "/v/report.md");
  }
  add_chunk("x0", "other", "/w/report-old.md");

  // The bare name finds the document under both stored spellings and counts them as one, in the
  // order the chunks were added. "/w/report-old.md" does not contain "report.md", so its chunk is
  // not among the nine.
  auto page = db::chunks_for_files(db_path_, "report.md", 0, 5000);
  ASSERT_TRUE(page.has_value()) << page.error().detail;
  EXPECT_EQ(page->total, 9u);
  ASSERT_EQ(page->chunks.size(), 9u);
  EXPECT_EQ(page->chunks[3]["chunk_id"], "r3");
  EXPECT_EQ(util::dump_json(page->chunks[0]),
            R"({"chunk_id":"r0","content":"part 0","source_file":"/v/report.md","created_at":"2025-01-01 10:00:00"})");
  // An offset equal to the total is a valid request for an empty page, not an error. A name that
  // matches nothing likewise gives a total of zero.
  EXPECT_EQ(db::chunks_for_files(db_path_, "report.md", 9, 5)->chunks.size(), 0u);
  EXPECT_EQ(db::chunks_for_files(db_path_, "nothing-like-it", 0, 5)->total, 0u);

  struct Case {
    const char* chunk;
    std::uint64_t before, after, start, first_listed, listed;
  };
  // The windows are clipped at both ends of the nine chunks. r0 has nothing before it, so the
  // window is r0 to r2: start 0, three chunks. r7 asks for two on each side but only r8 follows,
  // giving r5 to r8: start 5, four chunks. r4 with one before and none after gives r3 and r4,
  // which are both stored under the other spelling of the path.
  for (const Case& c : {Case{"r0", 2, 2, 0, 0, 3}, Case{"r7", 2, 2, 5, 5, 4}, Case{"r4", 1, 0, 3, 3, 2}}) {
    auto window = db::chunks_around(db_path_, "report.md", c.chunk, c.before, c.after);
    ASSERT_TRUE(window.has_value()) << window.error().detail;
    EXPECT_EQ(window->start, c.start) << c.chunk;
    ASSERT_EQ(window->chunks.size(), c.listed) << c.chunk;
    EXPECT_EQ(window->chunks[0]["chunk_id"], "r" + std::to_string(c.first_listed));
    EXPECT_EQ(window->total, 9u);
  }
  // The chunk exists but belongs to another document. The call must refuse it, since a window
  // around it would show text from a file the caller did not name.
  EXPECT_EQ(db::chunks_around(db_path_, "report.md", "x0", 2, 2).error().detail,
            "chunk 'x0' is not part of 'report.md'; use the chunk_id and source from the same search result");

  // "report" names two documents: refused, listing every match.
  EXPECT_EQ(db::chunks_for_files(db_path_, "report", 0, 10).error().detail,
            "Multiple files match 'report': /v/report.md, /w/report-old.md");

  // Each chunk's stored path is resolved as a name of its own; the
  // unnormalised form matches only itself.
  const auto located = db::locate_chunks(db_path_, {"r5", "missing", "x0", "r5", "r4"});
  // Five ids go in and three come out: the repeated r5 is answered once and the unknown id is left
  // out without an error.
  EXPECT_EQ(located.size(), 3u);
  // The first number is the zero-based place, the second the count. Seven chunks carry exactly
  // "/v/report.md" (r0, r1, r2, r5, r6, r7, r8), so r5 is at place 3 of 7, while r4 is the second
  // of the two stored as "/v/./report.md".
  EXPECT_EQ(located.at("r5"), (db::ChunkLocation{3, 7}));
  EXPECT_EQ(located.at("r4"), (db::ChunkLocation{1, 2}));
  EXPECT_EQ(located.at("x0"), (db::ChunkLocation{0, 1}));
  EXPECT_TRUE(db::locate_chunks(dir_.path().string() + "/no/such/dir/x.db", {"r1"}).empty());

  // The path comes back as it was stored, without being normalised.
  EXPECT_EQ(db::source_file_of_chunk(db_path_, "r3").value(), "/v/./report.md");
  EXPECT_EQ(db::source_file_of_chunk(db_path_, "nope").value(), std::nullopt);
  EXPECT_TRUE(db::count_chunks_for_file(db_path_, "/v/report.md").value());
  EXPECT_FALSE(db::count_chunks_for_file(db_path_, "/V/report.md").value());
}

TEST_F(FileRecordsTest, ASearchsHitsArePlacedInTheSnapshotItAnsweredIn) {
  for (int i = 0; i < 5; ++i) add_chunk("r" + std::to_string(i), "harbor part " + std::to_string(i), "/v/report.md");
  db::SearchFilters keyword;
  keyword.mode = db::SearchMode::Keyword;
  auto conn = open();
  // The result carries an open snapshot on conn. While it is held, reads through conn keep seeing
  // the chunks the search saw, whatever is committed elsewhere.
  auto found = db::hybrid_search_in_snapshot(conn, "harbor", keyword);
  ASSERT_TRUE(found.has_value()) << found.error().detail;
  EXPECT_EQ(found->hits.size(), 5u);
  // A writer changes the document between the search and the placing of its hits.
  exec("DELETE FROM embeddings WHERE chunk_id IN ('r0', 'r1')");
  add_chunk("r9", "harbor part 9", "/v/report.md");
  // Through the snapshot r0 and r1 still exist and r9 does not, so r3 stays at place 3 of 5.
  // Placing it by the current rows would give a position that does not fit the hits already
  // returned.
  EXPECT_EQ(db::locate_chunks(conn, found->rows, {"r3"}).at("r3"), (db::ChunkLocation{3, 5}));
  ASSERT_TRUE(found->snapshot.commit().has_value());
  // Read afresh, the document is r2, r3, r4, r9, so r3 is now at place 1 of 4.
  EXPECT_EQ(db::locate_chunks(db_path_, {"r3"}).at("r3"), (db::ChunkLocation{1, 4}));
}

TEST_F(FileRecordsTest, AWindowMarksTheChunkAskedForWhileAWriterChangesTheChunksBeforeIt) {
  for (int i = 0; i < 6; ++i) add_chunk("w" + std::to_string(i), "part " + std::to_string(i), "/v/log.md");
  // The target is added last and the writer only touches the front. Deletes and inserts alternate,
  // so there are always five or six chunks before it and it is never the one removed.
  add_chunk("target", "the one asked for", "/v/log.md");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto conn = open();
    // Each round takes the document's first chunk out or puts one back in
    // front, so the target's place moves with every commit.
    for (int i = 0; i < 400; ++i) {
      auto stmt = conn.prepare(i % 2 == 0 ? "DELETE FROM embeddings WHERE rowid = (SELECT MIN(rowid) FROM embeddings)"
                                          : "INSERT INTO embeddings (rowid, chunk_id, content, source_file) VALUES "
                                            "((SELECT MIN(rowid) FROM embeddings) - 1, 'n' || ?1, 'new', '/v/log.md')");
      // Only the insert has a parameter, so the value is bound on odd rounds alone. It also makes
      // each new chunk_id different: n1, n3, n5 and so on.
      const bool ran = stmt && (i % 2 == 0 || stmt->bind(1, static_cast<std::int64_t>(i))) && stmt->run();
      EXPECT_TRUE(ran) << "write " << i;
      if (!ran) break;
    }
    done = true;
  });
  int reads = 0;
  // At least three reads are made even if the writer finishes first, so the checks below cannot be
  // passed over.
  while (!done.load() || reads < 3) {
    auto window = db::chunks_around(db_path_, "log.md", "target", 3, 0);
    ASSERT_TRUE(window.has_value()) << window.error().detail;
    // The place of the target within the window is its position minus the start: with six chunks
    // before it, 6 - 3 = 3. Position, start and chunks must come from one view of the data, or a
    // commit in between would make this index point at a neighbour. The bound is checked first
    // because the next line indexes with it.
    ASSERT_LT(window->position - window->start, window->chunks.size()) << "read " << reads;
    ASSERT_EQ(window->chunks[window->position - window->start]["chunk_id"], "target") << "read " << reads;
    ++reads;
  }
  writer.join();
}

TEST_F(FileRecordsTest, NarrowingPrefersTheExactFileName) {
  db::MatchGroups groups{{"/a/old report.pdf", {"/a/old report.pdf"}}, {"/a/report.pdf", {"/a/report.pdf"}}};
  // The query is trimmed, and a file whose whole name equals it wins over one that merely contains
  // it, so "old report.pdf" does not make the name ambiguous.
  EXPECT_EQ(db::narrow_source_file_groups(groups, " report.pdf ")->path, "/a/report.pdf");
  groups = {{"/a/report.pdf", {"/a/report.pdf"}}, {"/b/REPORT.pdf", {"/b/REPORT.pdf"}}};
  // Names that differ only in case both count as exact here, so neither can be preferred and the
  // call reports both.
  EXPECT_EQ(db::narrow_source_file_groups(groups, "report.pdf").error().detail,
            "Multiple files match 'report.pdf': /a/report.pdf, /b/REPORT.pdf");
  // No groups at all is an empty result rather than an error.
  EXPECT_EQ(db::narrow_source_file_groups({}, "x")->variants.size(), 0u);
  // The list is not sorted and the answer is its last element, so the choice goes by the order of
  // the paths and not by their place in the list.
  EXPECT_EQ(db::first_group_path({"/b", "/a\\x", "/a"}), "/a");
}

TEST_F(FileRecordsTest, RemovalTakesEveryStoredFormAndTheMirrorEntity) {
  const std::string vault = (dir_ / "vault").string();
  fs::create_directories(vault);
  ASSERT_TRUE(db::add_watch_root(db_path_, vault).has_value());
  // The file lies in the tasks folder directly under the watch root. Its path below the root
  // without ".md" is the entity_id inserted further down, and that is how removing the file finds
  // the entity.
  const std::string task_file = vault + "/tasks/write-report-task-1.md";
  add_chunk("a1", "alpha", "/v\\a.md");
  add_chunk("a2", "alpha two", "/v/a.md");
  add_chunk("k1", "keep", "/v/keep.md");
  add_chunk("t1", "task", task_file);
  exec("INSERT INTO file_cache (file_path) VALUES ('/v/a.md')");
  exec("INSERT INTO structured_tables (id, source_file, sheet_name, headers, rows, row_count) VALUES "
       "('s1', '/v/a.md', 'S', '[]', '[]', 0)");
  exec(
      "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES "
      "('file:/v/a.md', 10, 'Data_Source', 'a'), ('tasks/write-report-task-1', 11, 'Task', 't'), "
      "('other', 12, 'Person', 'o'), ('file:/V/A.md', 13, 'Data_Source', 'A')");
  exec(
      "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES "
      "('g1', 'profile-default', 'ATTENDED', 'file:/v/a.md'), ('g2', 'other', 'OWNS', "
      "'tasks/write-report-task-1'), ('g3', 'other', 'KNOWS', 'profile-default'), "
      "('g4', 'profile-default', 'ATTENDED', 'file:/V/A.md'), ('g5', 'file:/v/a.md', 'MENTIONS', 'other')");

  // Removing a.md must take a1 and a2, stored with different slashes, along with its cache row,
  // its table row, its entity and the links g1 and g5. Removing the task file takes t1, its entity
  // and g2. g3 touches neither file.
  ASSERT_TRUE(db::remove_file_from_index(db_path_, "/v/a.md").has_value());
  ASSERT_TRUE(db::remove_file_from_index(db_path_, task_file).has_value());
  EXPECT_EQ(scalar("SELECT group_concat(chunk_id) FROM embeddings"), "k1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM structured_tables"), 0);
  // The links of the file by its exact id, at either end; another file's
  // (its name differs in case only) stay.
  EXPECT_EQ(scalar("SELECT group_concat(triple_id) FROM knowledge_graph"), "g3,g4");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE entity_id IN ('file:/v/a.md', 'tasks/write-report-task-1')"),
            0);
  // The keyword index follows the chunk rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'alpha'"), 0);

  // Re-ingestion clears only the chunks (also the old backslash form).
  add_chunk("b1", "beta", "/v/b.md");
  add_chunk("b2", "beta", "/v\\b.md");
  exec("INSERT INTO file_cache (file_path) VALUES ('/v/b.md')");
  // One call with a "./" path clears both b1 and b2. The cache row has to stay, since this call
  // deals with chunks alone.
  ASSERT_TRUE(db::delete_chunks_for_file(db_path_, "/v/./b.md").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE chunk_id IN ('b1', 'b2')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache"), 1);
  exec("DELETE FROM file_cache");

  // An empty list succeeds and reports zero.
  EXPECT_EQ(db::remove_files_from_index(db_path_, {}).value(), 0u);
  // The result counts the paths handled, so a path that was never indexed is counted as well.
  EXPECT_EQ(db::remove_files_from_index(db_path_, {"/never/indexed.md", "/v/keep.md"}).value(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);
}

// A folder's files leave together: a reader finds each file whole or gone,
// and the folder's rows go in one commit (or a few, past the bound on how
// long one may hold the write lock), not one per statement. A file that the
// caller keeps (asked under the write lock) keeps its records.
TEST_F(FileRecordsTest, ManyFilesLeaveInFewCommitsEachFileWhole) {
  // With three chunks and one cache row per file, the reader below can test wholeness by
  // arithmetic: at any moment there must be three times as many chunks as cache rows.
  constexpr int kFiles = 300;
  std::vector<std::string> files;
  begin_writes();
  for (int i = 0; i < kFiles; ++i) {
    const std::string file = "/v/big/note-" + std::to_string(i) + ".md";
    files.push_back(file);
    for (int c = 0; c < 3; ++c) add_chunk("c" + std::to_string(i) + "-" + std::to_string(c), "text", file);
    ASSERT_TRUE(writer_->exec("INSERT INTO file_cache (file_path) VALUES ('" + file + "')").has_value());
  }
  commit_writes();
  // This path has no records. It is passed to the callback and counted in the result, but it must
  // not appear in the list of indexed files.
  files.push_back("/v/big/never-indexed.md");
  const std::string kept = files[7];

  std::atomic<bool> done{false};
  std::set<std::pair<std::int64_t, std::int64_t>> seen;  // (chunks, cache rows) under /v/big/
  std::thread reader([&] {
    auto conn = open();
    // Both counts come from one statement and therefore from one state of the database. Two
    // separate queries could fall on either side of a commit and report a half-removed file that
    // never existed.
    auto stmt = conn.prepare(
        "SELECT (SELECT COUNT(*) FROM embeddings WHERE source_file LIKE '/v/big/%'), "
        "(SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '/v/big/%')");
    ASSERT_TRUE(stmt.has_value());
    while (!done) {
      // The reset ends the previous read. Without it the statement would go on from the old result
      // instead of counting again.
      ASSERT_TRUE(stmt->reset().has_value());
      ASSERT_TRUE(stmt->step().value_or(false));
      seen.emplace(stmt->column_int(0), stmt->column_int(1));
    }
  });
  std::vector<std::string> indexed;
  std::vector<std::string> asked;
  // The callback returns true for a file that is to be kept. It also records what it was asked, to
  // show that it is called once per path and in the given order.
  auto removed = db::remove_files_from_index(db_path_, files, &indexed, [&](const std::string& file) {
    asked.push_back(file);
    return file == kept;
  });
  // The flag is set and the thread joined before the result is asserted: a failed ASSERT returns
  // at once, and destroying a thread that is still joinable ends the program. After the join, seen
  // can be read without a lock.
  done = true;
  reader.join();
  ASSERT_TRUE(removed.has_value());
  // The total is 301: the 300 files, including the kept one, and the path that was never indexed.
  // The indexed list holds 299, as it leaves out those two.
  EXPECT_EQ(*removed, files.size());
  EXPECT_EQ(asked, files);
  EXPECT_EQ(indexed.size(), static_cast<std::size_t>(kFiles - 1));
  EXPECT_EQ(std::ranges::count(indexed, kept), 0);
  EXPECT_EQ(scalar("SELECT group_concat(DISTINCT source_file) FROM embeddings"), kept);
  EXPECT_EQ(scalar("SELECT group_concat(file_path) FROM file_cache"), kept);
  for (const auto& [chunks, rows] : seen) EXPECT_EQ(chunks, 3 * rows) << "a file seen half removed";
  // Each distinct pair is one committed state the reader met. The full folder (900, 300) and the
  // end state (3, 1) are two of the possible ones, which leaves room for two in between. A commit
  // per file could show hundreds.
  EXPECT_LE(seen.size(), 4u) << "the folder went in more than a few commits";
}

TEST_F(FileRecordsTest, MirrorEntitiesNeedTheExactFolderNamesUnderAWatchRoot) {
  const std::string vault = (dir_ / "vault").string();
  fs::create_directories(vault + "/notes");
  ASSERT_TRUE(db::add_watch_root(db_path_, vault).has_value());
  exec("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('tasks/x', 10, 'Task', 't'), "
       "('tasks/y', 11, 'Outcome', 'y')");
  // Each path fails in one respect. In the first, tasks is not directly under the root; the second
  // has the folder in another case; the third has the extension in another case; and the last
  // names an entity of type Outcome where the tasks folder stands for Task. Both entities must
  // survive.
  for (const std::string& path : {vault + "/notes/tasks/x.md", vault + "/Tasks/x.md", vault + "/tasks/x.MD",
                                  vault + "/tasks/y.md"}) {
    ASSERT_TRUE(db::remove_file_from_index(db_path_, path).has_value());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE entity_id IN ('tasks/x', 'tasks/y')"), 2);
}

TEST_F(FileRecordsTest, ProvenanceMarks) {
  // The two allowed words are matched exactly: a capital letter or a leading space is refused, not
  // corrected.
  EXPECT_EQ(db::set_document_provenance(db_path_, "/v/a.md", "Derived", "agent").error().detail,
            "provenance must be 'source' or 'derived', got 'Derived'");
  EXPECT_FALSE(db::set_document_provenance(db_path_, "/v/a.md", " derived", "agent").has_value());
  // The returned value is the normalised path under which the mark was stored, with the case of
  // the name kept.
  EXPECT_EQ(db::set_document_provenance(db_path_, "/v/./Letter.md", "derived", "one").value(), "/v/Letter.md");
  ASSERT_TRUE(db::set_document_provenance(db_path_, "/v/Letter.md", "derived", "two").has_value());
  // The second mark replaced the first: one row, set by "two", with a time text of 24 characters.
  EXPECT_EQ(scalar("SELECT COUNT(*) || set_by || length(set_at) FROM document_provenance"), "1two24");
  EXPECT_TRUE(db::is_derived_document(db_path_, "/v/Letter.md"));
  EXPECT_FALSE(db::is_derived_document(db_path_, "/v/letter.md"));
  // A database that cannot be opened answers "not derived" instead of failing.
  EXPECT_FALSE(db::is_derived_document(dir_.path().string() + "/no/such/dir/x.db", "/v/Letter.md"));
  // Marking the document as source again takes it off the derived list.
  ASSERT_TRUE(db::set_document_provenance(db_path_, "/v/Letter.md", "source", "two").has_value());
  auto conn = open();
  EXPECT_TRUE(db::list_derived_documents(conn)->empty());
}

TEST_F(FileRecordsTest, InventoryListsSearchesAndAnnotates) {
  add_chunk("a", "x", "/data/reports/2024/q1.pdf", "2025-01-03 00:00:00");
  add_chunk("b", "x", "/data/Reports/summary 2024.docx", "2025-01-02 00:00:00");
  add_chunk("b2", "x", "/data/Reports/summary 2024.docx", "2025-01-04 00:00:00");
  add_chunk("c", "x", "/data/reports/2023.pdf", "2025-01-01 00:00:00");
  add_chunk("d", "x", "/jobs/Acme_CV.pdf", "2024-12-01 00:00:00");
  add_chunk("e", "x", "/jobs/resume-tailored.md", "2024-11-01 00:00:00");
  add_chunk("n", "x", std::nullopt);
  ASSERT_TRUE(db::set_document_provenance(db_path_, "/jobs/resume-tailored.md", "derived", "a").has_value());

  auto all = db::list_ingested_files(db_path_);
  ASSERT_TRUE(all.has_value()) << all.error().detail;
  // Seven chunks make five entries: b and b2 share a file, and the chunk without a source file
  // belongs to none. The newest chunk of a file gives its date, so the summary comes first through
  // b2 (January 4) although b is older than q1's chunk.
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(util::dump_json((*all)[0]),
            R"({"path":"/data/Reports/summary 2024.docx","chunks_count":2,"added_at":"2025-01-04 00:00:00",)"
            R"("provenance":"source","likely_generated":false})");
  // Acme_CV.pdf is flagged while its provenance is still "source". The resume has been marked as
  // derived, and with that settled the flag is false.
  EXPECT_EQ((*all)[3]["likely_generated"], true);
  EXPECT_EQ((*all)[4]["provenance"], "derived");
  EXPECT_EQ((*all)[4]["likely_generated"], false);

  // Every word must occur somewhere in the path, in any case and order. "/data/reports/2023.pdf"
  // has the first word but not "2024", so two files remain.
  auto found = db::search_ingested_files(db_path_, " Reports 2024 ");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[1]["path"], "/data/reports/2024/q1.pdf");
  // A blank query has no words to fail, so it lists everything.
  EXPECT_EQ(db::search_ingested_files(db_path_, "   ")->size(), 5u);
  // The words are bound LIKE patterns: "%" and "_" are the search's
  // wildcards, never SQL.
  const std::pair<const char*, std::size_t> patterns[] = {
      {"20%q1", 1}, {"2024_q1", 1}, {"acme_cv", 1}, {"a_me_", 1}, {"' OR 1=1 --", 0}};
  for (const auto& [query, hits] : patterns) EXPECT_EQ(db::search_ingested_files(db_path_, query)->size(), hits) << query;
}

// The inventory reads each file's kept row; whatever writes the chunks, the
// rows say what grouping the chunks says, in the same order.
TEST_F(FileRecordsTest, TheInventoryFollowsEveryWriteOfTheChunks) {
  // This is the reference: the same text worked out directly from the chunks, newest first and
  // then by path. Comparing both it and the listing with the expected text shows which side is
  // wrong when they differ.
  const auto grouped = [&] {
    return scalar(
        "SELECT group_concat(source_file || ' ' || n || ' ' || latest, ' | ') FROM (SELECT source_file, "
        "COUNT(*) AS n, MAX(created_at) AS latest FROM embeddings WHERE source_file IS NOT NULL GROUP BY "
        "source_file ORDER BY MAX(created_at) DESC, source_file)");
  };
  const auto listed = [&] {
    auto all = db::list_ingested_files(db_path_);
    EXPECT_TRUE(all.has_value());
    std::string text;
    for (const auto& e : all.value_or(std::vector<util::Json>{})) {
      if (!text.empty()) text += " | ";
      text += e["path"].get<std::string>() + " " + std::to_string(e["chunks_count"].get<int>()) + " " +
              e["added_at"].get<std::string>();
    }
    return text;
  };
  // The steps run in order on the same rows. The replacements are the delicate ones: SQLite fires
  // no delete trigger for a row displaced by REPLACE unless recursive_triggers is on, so the
  // displaced chunk has to be discounted in another way. In the third step b1 was the only chunk
  // of b.md, so that file must vanish as c.md appears.
  const struct {
    const char* what;
    std::string sql;
    std::string expected;
  } steps[] = {
      {"new chunks",
       "INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('a1', 'x', '/v/a.md', "
       "'2025-01-01 00:00:00'), ('a2', 'x', '/v/a.md', '2025-01-02 00:00:00'), ('b1', 'x', '/v/b.md', "
       "'2025-01-03 00:00:00'), ('n1', 'x', NULL, '2025-01-09 00:00:00')",
       "/v/b.md 1 2025-01-03 00:00:00 | /v/a.md 2 2025-01-02 00:00:00"},
      {"a chunk replaced in its file",
       "INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('a2', 'y', '/v/a.md', "
       "'2025-01-04 00:00:00')",
       "/v/a.md 2 2025-01-04 00:00:00 | /v/b.md 1 2025-01-03 00:00:00"},
      {"a file's only chunk replaced by another file's",
       "INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('b1', 'z', '/v/c.md', "
       "'2025-01-05 00:00:00')",
       "/v/c.md 1 2025-01-05 00:00:00 | /v/a.md 2 2025-01-04 00:00:00"},
      {"a chunk without a file replaced by one with",
       "INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('n1', 'w', '/v/c.md', "
       "'2025-01-06 00:00:00')",
       "/v/c.md 2 2025-01-06 00:00:00 | /v/a.md 2 2025-01-04 00:00:00"},
      {"a chunk moved to another path", "UPDATE embeddings SET source_file = '/v/d.md' WHERE chunk_id = 'a1'",
       "/v/c.md 2 2025-01-06 00:00:00 | /v/a.md 1 2025-01-04 00:00:00 | /v/d.md 1 2025-01-01 00:00:00"},
      {"a file's chunks removed", "DELETE FROM embeddings WHERE source_file = '/v/c.md'",
       "/v/a.md 1 2025-01-04 00:00:00 | /v/d.md 1 2025-01-01 00:00:00"},
  };
  for (const auto& step : steps) {
    exec(step.sql);
    EXPECT_EQ(listed(), step.expected) << step.what;
    EXPECT_EQ(grouped(), step.expected) << step.what;
  }
  // A refused write changes nothing.
  auto conn = open();
  // The id a2 is taken, so the plain insert fails. Anything a trigger had already counted for
  // "/v/e.md" must be undone with it.
  EXPECT_FALSE(conn.exec("INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('a2', 'v', '/v/e.md')"));
  EXPECT_EQ(listed(), grouped());

  // A database of an older version gets the rows of the chunks it holds.
  exec(
      "DROP TRIGGER indexed_files_bi; DROP TRIGGER indexed_files_ai; DROP TRIGGER indexed_files_ad; DROP TRIGGER "
      "indexed_files_au; DROP TABLE indexed_files");
  // With the table and triggers gone, nothing counts this chunk as it is written. It can appear in
  // the list only if init_schema rebuilds the rows from the chunks.
  exec(
      "INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('f1', 'x', '/v/f.md', "
      "'2025-02-01 00:00:00')");
  ASSERT_TRUE(db::init_schema(db_path_));
  EXPECT_EQ(listed(), "/v/f.md 1 2025-02-01 00:00:00 | /v/a.md 1 2025-01-04 00:00:00 | /v/d.md 1 2025-01-01 00:00:00");
  EXPECT_EQ(listed(), grouped());

  // Chunks written while its triggers were away (an older version's wipe
  // drops them) are counted again at the next start.
  exec("DROP TRIGGER indexed_files_ad");
  exec("DELETE FROM embeddings WHERE chunk_id = 'f1'");
  ASSERT_TRUE(db::init_schema(db_path_));
  EXPECT_EQ(listed(), "/v/a.md 1 2025-01-04 00:00:00 | /v/d.md 1 2025-01-01 00:00:00");

  // A wipe empties it, and what is stored after it is counted again.
  ASSERT_TRUE(db::clear_all_data(db_path_));
  EXPECT_EQ(listed(), "");
  // This insert shows that the triggers are in place after the wipe; an empty list alone would not
  // prove it.
  exec(
      "INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('g1', 'x', '/v/g.md', "
      "'2025-03-01 00:00:00')");
  EXPECT_EQ(listed(), "/v/g.md 1 2025-03-01 00:00:00");
}

TEST_F(FileRecordsTest, ResolvingANameStaysInsideTheWatchedFolders) {
  const fs::path vault = dir_ / "vault";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(vault);
  fs::create_directories(outside);
  test_support::write_all(vault / "notes.md", "n");
  test_support::write_all(outside / "secret.md", "s");
  // The link itself lies in the vault but its target does not, so a check on the link's own path
  // would let it through.
  fs::create_symlink(outside / "secret.md", vault / "link.md");
  ASSERT_TRUE(db::add_watch_root(db_path_, vault.string()).has_value());

  EXPECT_EQ(db::resolve_indexed_file(db_path_, vault.string(), "  ").error().detail, "filename is required");
  EXPECT_EQ(db::resolve_indexed_file(db_path_, vault.string(), "notes.md").value(), (vault / "notes.md").string());
  // The name is neither on disk nor in the index, which gives a different error from a file that
  // is found but lies outside.
  EXPECT_EQ(db::resolve_indexed_file(db_path_, vault.string(), "nothing.md").error().detail,
            "No indexed file matching 'nothing.md' under vault " + vault.string());
  const std::string refused = "file is outside the vault folders; refused";
  EXPECT_EQ(db::resolve_indexed_file(db_path_, vault.string(), "link.md").error().detail, refused);
  EXPECT_EQ(db::resolve_indexed_file(db_path_, vault.string(), "../outside/secret.md").error().detail, refused);

  // A name names one file: its "%" and "_" are characters, not wildcards.
  add_chunk("w", "x", (vault / "50% axb.md").string());
  // Used as LIKE patterns, all three would match "50% axb.md": "_" could stand for "%" in the
  // first, and in the second "%" for "0%" and "_" for "x".
  for (const char* name : {"50_ axb.md", "5% a_b.md", "%.md"})
    EXPECT_EQ(db::resolve_indexed_file(db_path_, vault.string(), name).error().detail,
              "No indexed file matching '" + std::string(name) + "' under vault " + vault.string());
  EXPECT_EQ(db::resolve_indexed_file(db_path_, vault.string(), "50% axb.md").value(), (vault / "50% axb.md").string());

  // An indexed file that no longer exists resolves through the index.
  add_chunk("g", "x", (vault / "gone.md").string());
  EXPECT_EQ(db::resolve_indexed_file(db_path_, vault.string(), "gone.md").value(), (vault / "gone.md").string());
  add_chunk("o", "x", (outside / "old.md").string());
  // The index does know old.md, but its stored path lies outside the vault. Coming from the index
  // does not exempt a path from the folder check.
  EXPECT_EQ(db::resolve_indexed_file(db_path_, vault.string(), "old.md").error().detail, refused);
}

TEST_F(FileRecordsTest, DeleteDocumentRemovesRecordsAndOnlyFilesInsideTheVault) {
  const fs::path vault = dir_ / "vault";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(vault);
  fs::create_directories(outside);
  ASSERT_TRUE(db::add_watch_root(db_path_, vault.string()).has_value());
  const std::string doc = (vault / "letter.md").string();
  test_support::write_all(doc, "text");
  add_chunk("l1", "letter", doc);
  ASSERT_TRUE(db::set_document_provenance(db_path_, doc, "derived", "agent").has_value());
  // The text 'old' is a marker: deleting the document must also renew the posting's updated_at,
  // because the posting loses its link.
  exec("INSERT INTO job_postings (id, company, title, updated_at) VALUES ('job-1', 'Acme', 'Dev', 'old')");
  exec("INSERT INTO posting_documents (posting_id, file_path) VALUES ('job-1', '" + doc + "')");

  ASSERT_TRUE(db::delete_document(db_path_, doc, db::RemoveFromDisk::Yes).has_value());
  EXPECT_FALSE(fs::exists(doc));
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_provenance"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM posting_documents"), 0);
  EXPECT_NE(scalar("SELECT updated_at FROM job_postings"), "old");
  // Already gone from disk: still a success.
  ASSERT_TRUE(db::delete_document(db_path_, doc, db::RemoveFromDisk::Yes).has_value());

  // A file outside every watched folder, directly or through a link, is never deleted.
  const std::string secret = (outside / "secret.md").string();
  test_support::write_all(secret, "s");
  fs::create_symlink(secret, vault / "link.md");
  // The file is indexed, so the refusal below is due to where it lies and not to a lack of
  // records.
  add_chunk("s1", "secret", secret);
  EXPECT_EQ(db::delete_document(db_path_, secret, db::RemoveFromDisk::Yes).error().detail,
            "file is outside the vault folders; refused");
  EXPECT_EQ(db::delete_document(db_path_, (vault / "link.md").string(), db::RemoveFromDisk::Yes).error().detail,
            "file is outside the vault folders; refused");
  EXPECT_TRUE(fs::exists(secret));
  // A refusal must leave everything as it was: the file is still on disk and its chunk is still
  // indexed, so the records may not be removed before the folder check has passed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 1);
  // Without the disk flag only the records go.
  ASSERT_TRUE(db::delete_document(db_path_, secret, db::RemoveFromDisk::No).has_value());
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);
}

}  // namespace
