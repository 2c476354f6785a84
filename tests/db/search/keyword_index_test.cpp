// The in-memory keyword ranking against the full-text statement, side by
// side: the same chunks, in the same order, with bit-identical scores, through
// inserts, updates and deletes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "db/clear_data.hpp"
#include "db/search/hybrid_search.hpp"
#include "db/search/keyword_index.hpp"
#include "db/search/per_database.hpp"
#include "support/index_fixture.hpp"
#include "util/background_work.hpp"

namespace {

using db::keyword_index::Match;

struct Ranking {
  std::vector<std::int64_t> rowids;
  std::vector<std::uint64_t> score_bits;  // compared bit for bit
  bool operator==(const Ranking&) const = default;
};

Ranking ranking_of(const std::vector<Match>& matches) {
  Ranking r;
  for (const auto& m : matches) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &m.score, sizeof bits);
    r.rowids.push_back(m.rowid);
    r.score_bits.push_back(bits);
  }
  return r;
}

class KeywordIndexTest : public test_support::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    db::keyword_index::clear();
  }
  void TearDown() override {
    db::OneReader::hold(false);
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
    db::keyword_index::clear();
    IndexTest::TearDown();
  }

  // A corpus where common words match hundreds of chunks (so most are skipped
  // once the list is full), chunks of the same text tie, and accented,
  // upper-case and digit tokens fold as the tokenizer folds them.
  void add_corpus() {
    const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                                            "iota",  "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi",
                                            "Café",  "cafe", "NAÏVE", "q3", "2024", "x_y", "rho", "sigma"};
    std::mt19937 rng(11);
    std::vector<double> weights;
    for (std::size_t k = 0; k < words.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 1));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(3, 40);
    begin_writes();
    for (int i = 0; i < 1500; ++i) {
      std::string text;
      const int n = length(rng);
      for (int w = 0; w < n; ++w) text += words[pick(rng)] + (w % 7 == 6 ? ", " : " ");
      add_chunk("c" + std::to_string(i), text, "/v/f" + std::to_string(i % 50) + ".md");
      // Every tenth chunk has a twin further on: equal scores, told apart by row.
      if (i % 10 == 0) twins_.push_back(text);
    }
    for (std::size_t i = 0; i < twins_.size(); ++i) add_chunk("t" + std::to_string(i), twins_[i], "/v/twins.md");
    commit_writes();
  }

  // The ranking the search has always used: the statement, and the row order
  // of the search's own join over it.
  Ranking by_statement(const std::vector<std::string>& terms) {
    auto conn = open();
    return by_statement_on(conn, terms);
  }
  Ranking by_statement_on(db::Connection& conn, const std::vector<std::string>& terms) {
    auto matches = db::keyword_index::top_matches_sql(conn, terms, 100);
    EXPECT_TRUE(matches.has_value());
    auto join = conn.prepare(
        "SELECT e.rowid FROM (SELECT rowid, bm25(embeddings_fts) AS score FROM embeddings_fts WHERE embeddings_fts "
        "MATCH ? ORDER BY score LIMIT 100) AS best JOIN embeddings e ON e.rowid = best.rowid ORDER BY best.score");
    EXPECT_TRUE(join && join->bind(1, db::full_text_expression(terms)));
    std::vector<std::int64_t> joined;
    while (join && *join->step()) joined.push_back(join->column_int(0));
    auto r = ranking_of(matches ? *matches : std::vector<Match>{});
    EXPECT_EQ(r.rowids, joined);
    return r;
  }

  std::optional<Ranking> by_index(const std::vector<std::string>& terms) {
    auto conn = open();
    auto matches = db::keyword_index::top_matches(conn, terms, 100);
    EXPECT_TRUE(matches.has_value()) << (matches ? "" : matches.error().detail);
    if (!matches || !*matches) return std::nullopt;
    return ranking_of(**matches);
  }

  void load() {
    // False when a search already started the build.
    (void)db::keyword_index::load_in_background(db_path_);
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
  }

  // A search asks the reader to apply commits newer than the published
  // state; the reader's round is waited for.
  void caught_up() {
    (void)by_index({"alpha"});
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
  }

  // While it lives, commits are not applied by the reader: searches find the
  // published view behind their snapshot.
  struct ReaderHeld {
    ReaderHeld() {
      EXPECT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
      db::OneReader::hold(true);
    }
    ~ReaderHeld() { db::OneReader::hold(false); }
  };

  std::vector<std::optional<Ranking>> rankings() {
    std::vector<std::optional<Ranking>> out;
    for (const auto& q : queries()) out.push_back(by_index(q));
    return out;
  }

  static std::vector<std::vector<std::string>> queries() {
    return {
        {"alpha"},                        // hundreds of matches, many ties
        {"alpha", "beta", "gamma"},       // several terms, common ones skipped
        {"sigma"},                        // a rare term
        {"rho", "sigma", "alpha"},
        {"café"},                         // folds to the same token as "cafe"
        {"cafe", "café"},                 // two terms of one token, each scored
        {"naïve", "q3", "2024"},
        {"absent", "iota"},               // a term no chunk holds
        {"absent"},
        {"mu", "nu", "xi", "omicron", "pi", "theta", "kappa", "lambda"},
    };
  }

  void expect_same_for_all_queries(const std::string& stage) {
    for (const auto& q : queries()) {
      std::string label = stage;
      for (const auto& t : q) label += " " + t;
      const auto want = by_statement(q);
      const auto got = by_index(q);
      ASSERT_TRUE(got.has_value()) << label;
      EXPECT_EQ(got->rowids, want.rowids) << label;
      EXPECT_EQ(got->score_bits, want.score_bits) << label;
    }
  }

  std::vector<std::string> twins_;
};

TEST_F(KeywordIndexTest, RanksAsTheFullTextStatementThroughChanges) {
  add_corpus();
  // Before the index is there the statement answers.
  EXPECT_FALSE(by_index({"alpha"}).has_value());
  load();
  expect_same_for_all_queries("loaded:");
  const auto after_load = db::keyword_index::stats_for(*writer_);
  EXPECT_EQ(after_load.chunks, 1500u + twins_.size());
  EXPECT_EQ(after_load.full_loads, 1u);

  // A search whose snapshot is ahead of the view reads the rows changed
  // since beside it; the commit wakes the reader, after which the new rows
  // are scored beside the index.
  {
    ReaderHeld held;
    begin_writes();
    for (int i = 0; i < 30; ++i) add_chunk("n" + std::to_string(i), "alpha sigma sigma new chunk " + std::to_string(i), "/v/new.md");
    commit_writes();
    expect_same_for_all_queries("ahead of the index:");
    EXPECT_EQ(db::keyword_index::stats_for(*writer_).statement, after_load.statement);
    EXPECT_GT(db::keyword_index::stats_for(*writer_).overlaid, after_load.overlaid);
  }
  caught_up();
  expect_same_for_all_queries("inserted:");
  EXPECT_EQ(db::keyword_index::stats_for(*writer_).appends, after_load.appends + 1);
  EXPECT_EQ(db::keyword_index::stats_for(*writer_).beside, 30u);

  // Past 128 rows beside it, the index is made anew with them.
  for (int batch = 0; batch < 3; ++batch) {
    begin_writes();
    for (int i = 0; i < 300; ++i) {
      std::string text = "batch " + std::to_string(i);
      for (int k = 0; k <= i % 3; ++k) text += " alpha";
      if (i % 5 == 0) text += " sigma rho";
      if (i % 7 == 0) text += " café q3";
      add_chunk("b" + std::to_string(batch) + "-" + std::to_string(i), text, "/v/batch.md");
    }
    commit_writes();
    caught_up();
    expect_same_for_all_queries(("batch " + std::to_string(batch) + ":").c_str());
  }
  auto stats = db::keyword_index::stats_for(*writer_);
  EXPECT_EQ(stats.chunks, 1500u + twins_.size() + 930u);
  EXPECT_GE(stats.merges, 1u);
  EXPECT_LE(stats.beside, 128u);

  // Updates and deletes are applied by row id: no load from the table.
  ASSERT_TRUE(writer_->exec("DELETE FROM embeddings WHERE chunk_id IN ('c3', 'c10', 't0', 'n5', 'b2-299')"));
  ASSERT_TRUE(writer_->exec("UPDATE embeddings SET content = 'sigma sigma sigma rho' WHERE chunk_id = 'c20'"));
  caught_up();
  expect_same_for_all_queries("changed:");
  stats = db::keyword_index::stats_for(*writer_);
  EXPECT_EQ(stats.full_loads, 1u);
  EXPECT_EQ(stats.erased, 6u);  // five deleted, one read again beside the index

  // A chunk stored again under its id (as the chunk store writes) replaces
  // the row without the delete triggers; whatever the full-text index keeps
  // of it, the index answers as the statement does or leaves it to it.
  ASSERT_TRUE(writer_->exec("INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file) VALUES ('c30', "
                            "'sigma rho replaced', '/v/f30.md')"));
  caught_up();
  for (const std::vector<std::string>& q : std::vector<std::vector<std::string>>{{"sigma"}, {"alpha", "rho"}}) {
    const auto want = by_statement(q);
    if (const auto got = by_index(q)) {
      EXPECT_EQ(got->rowids, want.rowids) << q.front();
      EXPECT_EQ(got->score_bits, want.score_bits) << q.front();
    }
  }
}

// Tables of mixed changes: after each step, once the reader has applied it,
// the index ranks as the statement does and as an index loaded afresh from
// the same table; none of the steps loads the table again.
TEST_F(KeywordIndexTest, MixedChangesRankAsAFreshLoad) {
  struct Step {
    const char* what;
    std::vector<std::string> sql;
  };
  const std::vector<Step> steps = {
      {"inserts", {"INSERT INTO embeddings (chunk_id, content) VALUES ('x1', 'sigma sigma alpha'), ('x2', 'rho "
                   "sigma'), ('x3', 'alpha alpha alpha')"}},
      {"an update of an old row and a delete of a new one",
       {"UPDATE embeddings SET content = 'rho rho rho sigma' WHERE chunk_id = 'c7'",
        "DELETE FROM embeddings WHERE chunk_id = 'x2'"}},
      {"the highest row deleted and its row id taken again",
       {"DELETE FROM embeddings WHERE rowid = (SELECT MAX(rowid) FROM embeddings)",
        "INSERT INTO embeddings (chunk_id, content) VALUES ('x4', 'sigma rho alpha beta')"}},
      {"a row updated twice and deleted, another inserted and updated in one transaction",
       {"BEGIN", "UPDATE embeddings SET content = 'alpha' WHERE chunk_id = 'c8'",
        "UPDATE embeddings SET content = 'sigma' WHERE chunk_id = 'c8'", "DELETE FROM embeddings WHERE chunk_id = 'c8'",
        "INSERT INTO embeddings (chunk_id, content) VALUES ('x5', 'gamma')",
        "UPDATE embeddings SET content = 'gamma sigma sigma' WHERE chunk_id = 'x5'", "COMMIT"}},
      {"a row's id changed", {"UPDATE embeddings SET rowid = 100000 WHERE chunk_id = 'c9'"}},
      {"a fifth of the rows deleted (the index is made anew)",
       {"DELETE FROM embeddings WHERE rowid % 5 = 0"}},
      {"every row of a file updated", {"UPDATE embeddings SET content = content || ' rho' WHERE source_file = '/v/f3.md'"}},
      {"chunks stored again under their ids, as the chunk store writes: the same text, and another",
       {"INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file) SELECT chunk_id, content, source_file "
        "FROM embeddings WHERE chunk_id IN ('c31', 'c32')",
        "INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file) VALUES ('c30', 'sigma rho replaced', "
        "'/v/f30.md')"}},
  };
  add_corpus();
  load();
  for (const auto& step : steps) {
    // A snapshot taken before the step, read once the reader has applied it.
    auto older = open();
    ASSERT_TRUE(older.exec("BEGIN"));
    const auto before = by_statement_on(older, {"sigma", "alpha"});
    {
      ReaderHeld held;
      for (const auto& sql : step.sql) ASSERT_TRUE(writer_->exec(sql).has_value()) << step.what << ": " << sql;
      expect_same_for_all_queries(std::string(step.what) + ", the view behind:");
    }
    caught_up();
    expect_same_for_all_queries(step.what);
    auto in_older = db::keyword_index::top_matches(older, {"sigma", "alpha"}, 100);
    ASSERT_TRUE(in_older.has_value() && in_older->has_value()) << step.what;
    EXPECT_EQ(ranking_of(**in_older), before) << step.what << ", the view ahead";
    ASSERT_TRUE(older.exec("COMMIT"));
    EXPECT_EQ(db::keyword_index::stats_for(*writer_).full_loads, 1u) << step.what;
    const auto applied = rankings();
    db::keyword_index::clear();
    load();
    EXPECT_EQ(rankings(), applied) << step.what;
  }
}

// The full-text index and the view disagreeing: a view gone wrong (here a
// change the log never named) is loaded anew once and answers again; a
// full-text index that disagrees with the chunk table (an entry taken out,
// entries of rows replaced in a file written before its triggers covered
// that) leaves searches to the statement without loading again on every
// search or commit, until the index is mended.
TEST_F(KeywordIndexTest, AViewOrIndexThatDisagreesMendsItself) {
  add_corpus();
  load();
  expect_same_for_all_queries("loaded:");
  auto full_loads = [&] { return db::keyword_index::stats_for(*writer_).full_loads; };

  // A change made with the change log's triggers out of place, in one commit
  // that puts them back as they were.
  {
    std::vector<std::pair<std::string, std::string>> triggers;
    {
      auto stmt = writer_->prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                   "'chunk_changes_%'");
      while (stmt && *stmt->step()) triggers.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
    ASSERT_EQ(triggers.size(), 4u);
    begin_writes();
    for (const auto& [name, _] : triggers) ASSERT_TRUE(writer_->exec("DROP TRIGGER " + name));
    ASSERT_TRUE(writer_->exec("UPDATE embeddings SET content = 'sigma sigma unlogged' WHERE chunk_id = 'c12'"));
    for (const auto& [_, create] : triggers) ASSERT_TRUE(writer_->exec(create));
    commit_writes();
  }
  caught_up();  // the search that finds the totals other asks for the load
  expect_same_for_all_queries("a change the log never named:");
  EXPECT_EQ(full_loads(), 2u);

  // An entry taken out of the full-text index alone: no load makes the
  // view agree, so none is made past the first.
  ASSERT_TRUE(writer_->exec("INSERT INTO embeddings_fts(embeddings_fts, rowid, content) SELECT 'delete', rowid, "
                            "content FROM embeddings WHERE chunk_id = 'c13'"));
  for (int i = 0; i < 5; ++i) {
    add_chunk("later" + std::to_string(i), "sigma alpha later", "/v/later.md");
    EXPECT_FALSE(by_index({"sigma"}).has_value()) << i;
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
  }
  EXPECT_EQ(full_loads(), 3u);
  EXPECT_GE(db::keyword_index::stats_for(*writer_).statement_because[static_cast<std::size_t>(
                db::keyword_index::Fallback::totals)],
            5u);
  // The entry put back: the index answers again without a load.
  ASSERT_TRUE(writer_->exec("INSERT INTO embeddings_fts(rowid, content) SELECT rowid, content FROM embeddings WHERE "
                            "chunk_id = 'c13'"));
  expect_same_for_all_queries("the entry put back:");

  // Rows replaced by an insert go without their delete triggers: a file whose
  // full-text index kept their entries (written before a trigger took them
  // out first) is mended when it is opened.
  ASSERT_TRUE(writer_->exec("DROP TRIGGER embeddings_bi"));
  ASSERT_TRUE(writer_->exec("INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file) SELECT chunk_id, "
                            "content, source_file FROM embeddings WHERE chunk_id IN ('c14', 'c15')"));
  caught_up();
  EXPECT_FALSE(by_index({"alpha"}).has_value());
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  expect_same_for_all_queries("mended when opened:");
  EXPECT_EQ(full_loads(), 4u);
}

// The log keeps only its last entries: a view further behind than it
// reaches (the reader busy with a long round while a writer went on) is
// loaded anew, once, instead of leaving every search to the statement.
TEST_F(KeywordIndexTest, AViewTheLogNoLongerReachesIsLoadedAnew) {
  add_corpus();
  load();
  {
    ReaderHeld held;
    begin_writes();
    for (int i = 0; i < 20; ++i) add_chunk("far" + std::to_string(i), "sigma far behind " + std::to_string(i), "/v/far.md");
    commit_writes();
    // As the log's own trimming does past the entries it keeps.
    ASSERT_TRUE(writer_->exec("DELETE FROM chunk_changes WHERE seq < (SELECT MAX(seq) FROM chunk_changes)"));
    EXPECT_FALSE(by_index({"sigma"}).has_value());
  }
  caught_up();
  expect_same_for_all_queries("loaded anew:");
  const auto stats = db::keyword_index::stats_for(*writer_);
  EXPECT_EQ(stats.full_loads, 2u);
  EXPECT_GE(stats.statement_because[static_cast<std::size_t>(db::keyword_index::Fallback::log_short)], 1u);
  add_chunk("after", "sigma after", "/v/after.md");
  caught_up();
  expect_same_for_all_queries("a commit after:");
  EXPECT_EQ(db::keyword_index::stats_for(*writer_).full_loads, 2u);
}

// Searches beside writers that change chunks in every way the program does
// (a file's rows deleted and stored again in one commit, chunks stored again
// under their ids, updates, deletes, inserts, the full-text index rebuilt, the
// memory cleared): each answer equals the statement's in the same snapshot,
// and once the writers stop the index answers again.
TEST_F(KeywordIndexTest, SearchesBesideEveryKindOfWriteAnswerTheirSnapshot) {
  add_corpus();
  load();
  const std::vector<std::vector<std::string>> asked = {{"sigma"}, {"alpha", "rho"}, {"café", "q3"}};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, differed{0};
  auto search = [&] {
    auto conn = open();
    for (int round = 0; !done.load() || round < 3; ++round) {
      for (const auto& q : asked) {
        ASSERT_TRUE(conn.exec("BEGIN"));
        const auto want = db::keyword_index::top_matches_sql(conn, q, 100);
        const auto got = db::keyword_index::top_matches(conn, q, 100);
        ASSERT_TRUE(conn.exec("COMMIT"));
        ASSERT_TRUE(want.has_value() && got.has_value());
        if (!*got) continue;
        ++answered;
        if (ranking_of(**got) != ranking_of(*want)) ++differed;
      }
    }
  };
  std::vector<std::thread> searchers;
  for (int i = 0; i < 3; ++i) searchers.emplace_back(search);
  {
    std::optional<db::GatedConnection> w(open());
    std::mt19937 rng(5);
    const std::vector<std::string> words = {"sigma", "alpha", "rho", "café", "q3", "beta", "omega"};
    auto text = [&] {
      std::string t;
      for (int k = 0, n = 2 + static_cast<int>(rng() % 12); k < n; ++k) t += words[rng() % words.size()] + " ";
      return t;
    };
    auto run = [&](const std::string& sql) { ASSERT_TRUE(w->exec(sql).has_value()) << sql; };
    auto store = [&](const std::string& id, const std::string& content, const std::string& file) {
      auto stmt = w->prepare("INSERT OR REPLACE INTO embeddings (chunk_id, content, source_file) VALUES (?, ?, ?)");
      ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
      ASSERT_TRUE(stmt->bind_all(id, content, file));
      auto ran = stmt->run();
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
    };
    for (int step = 0; step < 240; ++step) {
      const std::string file = "/v/f" + std::to_string(rng() % 50) + ".md";
      switch (step % 8) {
        case 0:  // a file indexed again: its rows deleted and stored anew in one commit
          run("BEGIN IMMEDIATE");
          run("DELETE FROM embeddings WHERE source_file = '" + file + "'");
          for (int k = 0; k < 6; ++k) store("re-" + file + std::to_string(k), text(), file);
          run("COMMIT");
          break;
        case 1:  // chunks stored again under their ids
          run("BEGIN IMMEDIATE");
          for (int k = 0; k < 4; ++k) store("re-" + file + std::to_string(k), text(), file);
          run("COMMIT");
          break;
        case 2:
          run("UPDATE embeddings SET content = '" + text() + "' WHERE rowid IN (SELECT rowid FROM embeddings ORDER BY "
              "random() LIMIT 5)");
          break;
        case 3:
          run("DELETE FROM embeddings WHERE rowid IN (SELECT rowid FROM embeddings ORDER BY random() LIMIT 3)");
          break;
        case 4:
          run("BEGIN IMMEDIATE");
          for (int k = 0; k < 10; ++k) store("new" + std::to_string(step) + "-" + std::to_string(k), text(), file);
          run("COMMIT");
          break;
        case 5:
          if (step % 40 == 5) run("INSERT INTO embeddings_fts(embeddings_fts) VALUES ('rebuild')");
          break;
        case 6:  // many rows of a commit: more than a search reads beside the view
          if (step % 80 == 6) {
            run("BEGIN IMMEDIATE");
            for (int k = 0; k < 2100; ++k) store("bulk" + std::to_string(step) + "-" + std::to_string(k), text(), file);
            run("COMMIT");
          }
          break;
        case 7:
          if (step == 199) {
            auto cleared = db::clear_all_data(db_path_);
            ASSERT_TRUE(cleared.has_value()) << cleared.error().detail;
            // A connection open across the clear may find the chunk table
            // missing at its next statement; the program's writers open theirs
            // per write.
            w.emplace(open());
            for (int k = 0; k < 30; ++k) store("after-clear" + std::to_string(k), text(), file);
          }
          break;
      }
    }
  }
  done = true;
  for (auto& t : searchers) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(differed.load(), 0);
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
  caught_up();
  expect_same_for_all_queries("after the writers:");
}

// A commit racing searches: a search whose snapshot holds it answers before
// the reader has applied it, and one whose snapshot began before it answers
// that snapshot after the reader has; neither is the statement's.
TEST_F(KeywordIndexTest, SearchesBesideACommitAnswerTheirOwnSnapshot) {
  add_corpus();
  load();
  const auto before = by_statement({"sigma"});
  auto older = open();
  ASSERT_TRUE(older.exec("BEGIN"));
  EXPECT_EQ(by_statement_on(older, {"sigma"}), before);
  const auto statement_before = db::keyword_index::stats_for(*writer_).statement;
  std::optional<Ranking> after;
  {
    ReaderHeld held;
    ASSERT_TRUE(writer_->exec("DELETE FROM embeddings WHERE rowid IN (SELECT rowid FROM embeddings_fts WHERE "
                              "embeddings_fts MATCH 'sigma' LIMIT 20)"));
    after = by_statement({"sigma"});
    ASSERT_NE(*after, before);
    EXPECT_EQ(by_index({"sigma"}), after);
    // A row changed again before the reader applied the first change reads
    // as the second made it, not as the searches after the first read it.
    for (const char* content : {"sigma sigma sigma sigma", "alpha only", "sigma rho"}) {
      auto update = writer_->prepare("UPDATE embeddings SET content = ? WHERE chunk_id = 'c11'");
      ASSERT_TRUE(update && update->bind(1, std::string(content)) && update->run());
      EXPECT_EQ(by_index({"sigma"}), by_statement({"sigma"})) << content;
    }
    after = by_statement({"sigma"});
  }
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
  EXPECT_EQ(by_index({"sigma"}), after);
  auto in_older = db::keyword_index::top_matches(older, {"sigma"}, 100);
  ASSERT_TRUE(in_older.has_value());
  ASSERT_TRUE(in_older->has_value());
  EXPECT_EQ(ranking_of(**in_older), before);
  EXPECT_EQ(by_statement_on(older, {"sigma"}), before);
  ASSERT_TRUE(older.exec("COMMIT"));
  EXPECT_EQ(db::keyword_index::stats_for(*writer_).statement, statement_before);
}

// The reader applies a commit without a search asking for it; the search
// after it reads the view as published.
TEST_F(KeywordIndexTest, ACommitIsAppliedWithoutASearchAskingForIt) {
  add_corpus();
  load();
  const auto before = db::keyword_index::stats_for(*writer_);
  add_chunk("woken", "sigma sigma woken", "/v/w.md");
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
  const auto after = db::keyword_index::stats_for(*writer_);
  EXPECT_EQ(after.appends, before.appends + 1);
  EXPECT_EQ(after.beside, before.beside + 1);
  EXPECT_EQ(by_index({"sigma"}), by_statement({"sigma"}));
  EXPECT_EQ(db::keyword_index::stats_for(*writer_).overlaid, before.overlaid);
}

TEST_F(KeywordIndexTest, LeavesPhrasesAndEmptyTermsToTheStatement) {
  add_chunk("a", "the q3-report is due, don't wait", "/v/a.md");
  add_chunk("b", "report on q3", "/v/b.md");
  load();
  for (const std::vector<std::string>& q : std::vector<std::vector<std::string>>{
           {"q3-report"}, {"don't"}, {"x_y"}, {"--"}, {"report", "q3-report"}}) {
    EXPECT_FALSE(by_index(q).has_value()) << q.front();
  }
  ASSERT_TRUE(by_index({"report"}).has_value());
  EXPECT_EQ(by_index({"report"})->rowids, by_statement({"report"}).rowids);

  // The search itself answers phrases from the statement.
  db::SearchFilters filters;
  filters.mode = db::SearchMode::Keyword;
  auto hits = db::hybrid_search(db_path_, "q3-report", filters);
  ASSERT_TRUE(hits.has_value());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0]["chunk_id"], "a");
}

// The search's keyword hits, every field of each in its order, are the same
// whether the index ranked them (and their rows were read by row id) or the
// statement did (and read them in its join).
TEST_F(KeywordIndexTest, SearchHitsAreTheSameWithAndWithoutTheIndex) {
  add_corpus();
  db::SearchFilters filters;
  filters.mode = db::SearchMode::Keyword;
  filters.include_derived = true;
  auto found = [&](const char* query) {
    std::vector<std::string> out;
    auto hits = db::hybrid_search(db_path_, query, filters);
    EXPECT_TRUE(hits.has_value());
    if (hits)
      for (const auto& h : *hits) out.push_back(util::dump_json(h));
    return out;
  };
  for (const char* query : {"alpha beta sigma", "rho", "q3 cafe", "omicron pi xi"}) {
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
    db::keyword_index::clear();
    const auto before = found(query);  // the statement (index not loaded)
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
    const auto answered = db::keyword_index::stats_for(*writer_).answered;
    EXPECT_FALSE(before.empty()) << query;
    EXPECT_EQ(found(query), before) << query;
    EXPECT_EQ(db::keyword_index::stats_for(*writer_).answered, answered + 1) << query;
  }
}

}  // namespace
