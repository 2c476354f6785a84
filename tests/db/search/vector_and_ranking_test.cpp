// The relevance score arithmetic and the vector stage, including the
// in-memory matrix against the row-by-row scan.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "db/clear_data.hpp"
#include "db/core/maintenance.hpp"
#include "db/search/hybrid_search.hpp"
#include "db/search/per_database.hpp"
#include "db/search/relevance.hpp"
#include "db/search/vector_index.hpp"
#include "db/search/vector_search.hpp"
#include "support/index_fixture.hpp"
#include "util/background_work.hpp"

namespace {

using test_support::IndexTest;
using util::Json;

// A null source leaves the source_file key out altogether, which is how the cases without a source
// are built. The extra fields are written last, so one with the same key replaces the value set
// here.
Json hit(const char* source, const char* content = "", Json extra = Json::object()) {
  Json h = {{"chunk_id", "c"}, {"content", content}};
  if (source) h["source_file"] = source;
  for (auto it = extra.begin(); it != extra.end(); ++it) h[it.key()] = it.value();
  return h;
}

// Scores one hit among fillers and returns its relevance_score. The marker travels with the hit,
// so it is found wherever scoring places it. The position must be below the total, since it
// indexes the vector. A hit that does not come back yields -999999, which no case expects.
std::int64_t score_at(const std::vector<std::string>& terms, const std::vector<std::string>& names, Json h,
                      std::size_t position = 0, std::size_t total = 1) {
  std::vector<Json> hits(total, Json{{"chunk_id", "filler"}});
  hits[position] = std::move(h);
  hits[position]["marker"] = true;
  for (const auto& scored : db::score_search_results(terms, names, hits)) {
    if (scored.contains("marker")) return scored["relevance_score"].get<std::int64_t>();
  }
  return -999999;
}

// Each expected score starts with the points for place, total minus position: the first of five
// gets 5, the second of three gets 2 and a lone hit gets 1. Where a sum is written out, the later
// terms are the bonuses and deductions the case is about.
TEST(Relevance, ScoreArithmetic) {
  const std::vector<std::string> none;
  const std::vector<std::string> alex = {"alex", "alex smith"};
  // The names member is a reference, so the two vectors above must outlive the cases.
  struct Case {
    const char* what;
    std::vector<std::string> terms;
    const std::vector<std::string>& names;
    Json hit;
    std::size_t position, total;
    std::int64_t score;
  };
  // The similarity cases agree with 55 times the similarity, fraction dropped: 0.5 gives 27.5 and
  // so 27, -0.2 gives -11, 0.1 gives 5. The huge similarity stops at 2147483647, and adding the 1
  // for place wraps in 32 bits, so the score expected there is -2147483648.
  const Case cases[] = {
      {"pay term, intent", {"salary", "review"}, none, hit("/hr/compensation-preferences.md", "Salary band"), 0, 5, 96},
      {"benefits: intent but no pay bonus", {"benefits"}, none, hit("/hr/preference.md", "benefits"), 0, 1, 1 + 14 + 55},
      {"name beats path", {"hr"}, none, hit("/hr/hr-notes.md"), 0, 1, 1 + 20},
      {"path only", {"hr"}, none, hit("/hr/notes.md"), 0, 1, 1 + 8},
      {"preference wins over strategy", {"pay"}, none, hit("/x/preference strategy.md"), 0, 1, 1 + 55},
      {"person group A", {"alex"}, alex, hit("/x/Resume - Alex.pdf"), 0, 1, 1 + 20 + 60},
      {"person group B", {"alex"}, alex, hit("/x/career notes.txt", "", {{"document_type", "text"}}), 0, 1, 1 + 40 + 5},
      {"person group C", {"alex"}, alex, hit("/x/outreach plan.md"), 0, 1, 1 - 35},
      {"person spreadsheet", {"alex"}, alex, hit("/x/contacts.xlsx"), 0, 1, 1 - 30},
      {"spreadsheet, no person", {"bob"}, alex, hit("/x/contacts.xlsx"), 0, 1, 1 - 10},
      {"person file-name match", {"alex"}, alex, hit("/x/a.md", "", {{"search_type", "filename_match"}}), 0, 1, 1 + 25},
      {"similarity 0.5", {"zz"}, none, hit("/x/a.md", "", {{"vector_similarity", 0.5}}), 0, 1, 1 + 27},
      {"similarity -0.2", {"zz"}, none, hit("/x/a.md", "", {{"vector_similarity", -0.2}}), 0, 1, 1 - 11},
      {"huge similarity is clamped", {"zz"}, none, hit(nullptr, "", {{"vector_similarity", 1e300}}), 0, 1,
       static_cast<std::int64_t>(std::int32_t(1 + 2147483647u))},
      {"no source: position and similarity only", {"alex"}, alex, hit(nullptr, "alex", {{"vector_similarity", 0.1}}), 1, 3, 2 + 5},
  };
  for (const auto& c : cases) EXPECT_EQ(score_at(c.terms, c.names, c.hit, c.position, c.total), c.score) << c.what;
}

TEST(Relevance, OrderPersonTestAndSort) {
  std::vector<Json> three = {Json{{"chunk_id", "a"}}, Json{{"chunk_id", "b"}}, Json{{"chunk_id", "c"}}};
  // With no term matching and no source, the place alone decides, which gives 3, 2, 1. The
  // comparison as text also fixes that the score is appended after the fields already there.
  const auto ranked = db::score_search_results({"zz"}, {}, three);
  EXPECT_EQ(util::dump_json(Json(ranked)),
            R"([{"chunk_id":"a","relevance_score":3},{"chunk_id":"b","relevance_score":2},{"chunk_id":"c","relevance_score":1}])");

  const std::vector<std::string> names = {"alex", "natalie", "alex natalie"};
  // Part of a name is enough ("al" in "alex"), and further words such as "cv" do no harm in a
  // query of three terms. The four-term query fails although it holds a full name, and an empty
  // query names nobody.
  EXPECT_TRUE(db::names_person({"al"}, names));
  EXPECT_TRUE(db::names_person({"alex", "smith", "cv"}, names));
  EXPECT_FALSE(db::names_person({"notes", "about", "alex", "from"}, names));
  EXPECT_FALSE(db::names_person({}, names));

  std::vector<Json> mixed = {Json{{"id", 1}, {"relevance_score", 5.5}}, Json{{"id", 2}, {"relevance_score", 3}},
                             Json{{"id", 3}}, Json{{"id", 4}, {"relevance_score", 18446744073709551615ull}},
                             Json{{"id", 5}, {"relevance_score", 3}}};
  // Integer scores that fit 64 signed bits rank first, and the two 3s keep their input order. The
  // fraction 5.5, the missing score and the number too large for a signed 64-bit integer come
  // after them, also in input order, so 5.5 does not outrank 3.
  db::sort_by_relevance_score(mixed);
  std::vector<int> order;
  for (const auto& h : mixed) order.push_back(h["id"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{2, 5, 1, 3, 4}));
}

// Scales a vector to length 1. The input must not be all zeros, since the length is the divisor.
std::vector<float> unit(std::vector<float> v) {
  float n = 0;
  for (float x : v) n += x * x;
  for (float& x : v) x /= std::sqrt(n);
  return v;
}

// A 384-dim vector whose cosine with e0 is `cosine`.
std::vector<float> at_angle(float cosine) {
  // The first two parts form a unit vector: a cosine of 0.6 gives 0.6 and 0.8, whose squares add
  // up to 1. The argument must lie between -1 and 1, or the square root has no real value.
  std::vector<float> v(384, 0.0f);
  v[0] = cosine;
  v[1] = std::sqrt(1.0f - cosine * cosine);
  return v;
}

// Gives each test an empty matrix cache on top of the base fixture's database, with helpers that
// replace the embedding model by a fixed vector and wait for the background reader.
class VectorTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // The cache lives outside the fixture, so it is emptied here; the load counts that tests check
    // would otherwise depend on what ran before.
    db::vector_index::clear();
  }
  static std::vector<float> e0() { return at_angle(1.0f); }
  // Searches answer from the matrix published last and ask the reader to
  // apply newer commits: one search asks, and the reader's round is waited for.
  void caught_up(const std::vector<float>& query) {
    {
      // The connection is closed at the end of this block, before the wait, so that no read of it
      // is open while the reader works.
      auto conn = open();
      ASSERT_TRUE(db::vector_similarity_search(conn, "q", fixed(query)).has_value());
    }
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(120)));
  }
  // The returned embedder ignores the query text, so the "q" passed in these tests has no
  // influence on a score. It holds its own copy of the vector and may outlive the argument.
  db::QueryEmbedder fixed(std::vector<float> v) {
    return [v](std::string_view) { return v; };
  }
};

TEST(VectorMath, CosineSimilarity) {
  // Vectors of zero length, of different lengths or without elements have no cosine, and the
  // function says so with nullopt instead of 0 or NaN.
  EXPECT_EQ(db::cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{0, 0}), std::nullopt);
  EXPECT_EQ(db::cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), std::nullopt);
  EXPECT_EQ(db::cosine_similarity(std::vector<float>{}, std::vector<float>{}), std::nullopt);
  EXPECT_FLOAT_EQ(*db::cosine_similarity(std::vector<float>{1, 2}, std::vector<float>{-2, -4}), -1.0f);
  const auto q = unit({0.3f, -0.2f, 0.9f});
  // Rounding could lift a vector's cosine with itself just above 1, so the upper bound is checked
  // exactly and the lower one loosely.
  EXPECT_LE(*db::cosine_similarity(q, q), 1.0f);
  EXPECT_GT(*db::cosine_similarity(q, q), 0.9999f);
}

// The chunks surround the threshold of 0.35 and include two equal similarities, a vector one
// element too short and a chunk without a vector. The last two must be passed over without failing
// the search.
TEST_F(VectorTest, ThresholdCutLengthAndTies) {
  add_chunk("exact", "a", "/v/a.md", "2025-01-01 10:00:00", e0());
  add_chunk("at", "b", "/v/b.md", "2025-01-01 10:00:00", at_angle(0.35f));
  add_chunk("below", "c", "/v/c.md", "2025-01-01 10:00:00", at_angle(0.34999f));
  add_chunk("short", "d", "/v/d.md", "2025-01-01 10:00:00", std::vector<float>(383, 1.0f));  // 1,532 bytes
  add_chunk("tie1", "e", "/v/e.md", "2025-01-01 10:00:00", at_angle(0.6f));
  add_chunk("tie2", "f", "/v/f.md", "2025-01-01 10:00:00", at_angle(0.6f));
  add_chunk("none", "g", "/v/g.md");
  auto conn = open();
  const auto hits = db::vector_similarity_search(conn, "q", fixed(e0()));
  ASSERT_TRUE(hits.has_value()) << hits.error().detail;
  std::vector<std::string> ids;
  for (const auto& h : *hits) ids.push_back(h["chunk_id"]);
  // Whether the chunk built at 0.35 reaches the threshold depends on float rounding, so the
  // expected list is chosen from the computed cosine. In both lists the ties follow the order in
  // which they were stored.
  const auto sim_at = db::cosine_similarity(e0(), at_angle(0.35f));
  ASSERT_TRUE(sim_at.has_value());
  if (*sim_at >= 0.35f) {
    EXPECT_EQ(ids, (std::vector<std::string>{"exact", "tie1", "tie2", "at"}));
  } else {
    EXPECT_EQ(ids, (std::vector<std::string>{"exact", "tie1", "tie2"}));
  }
  EXPECT_EQ((*hits)[0]["search_type"], "vector_similarity");
  // Exact equality is meant: widening a float to double loses nothing, so the stored similarity
  // must carry the same bits as the direct computation.
  EXPECT_EQ((*hits)[1]["vector_similarity"].get<double>(), static_cast<double>(*db::cosine_similarity(e0(), at_angle(0.6f))));

  // Keyword hits get their similarity without a threshold; short vectors count
  // here when their length matches the query.
  std::vector<Json> keyword = {Json{{"chunk_id", "below"}}, Json{{"chunk_id", "short"}}, Json{{"chunk_id", "none"}},
                               Json{{"chunk_id", "exact"}, {"vector_similarity", "kept"}}};
  // Similarities are added in place, and a field that is already there is left alone, even one
  // that holds text. A chunk without a vector gets no field, while one whose length differs from
  // the query gets 0.
  db::annotate_vector_similarity(conn, "q", keyword, fixed(e0()));
  EXPECT_NEAR(keyword[0]["vector_similarity"].get<double>(), 0.34999, 1e-6);
  EXPECT_EQ(keyword[1]["vector_similarity"], 0.0);  // another length
  EXPECT_FALSE(keyword[2].contains("vector_similarity"));
  EXPECT_EQ(keyword[3]["vector_similarity"], "kept");
  std::vector<Json> short_query = {Json{{"chunk_id", "short"}}};
  // Both vectors now have 383 elements and point the same way, one all 1s and the other all 2s, so
  // the cosine is 1 apart from rounding.
  db::annotate_vector_similarity(conn, "q", short_query, fixed(std::vector<float>(383, 2.0f)));
  EXPECT_GT(short_query[0]["vector_similarity"].get<double>(), 0.999);
}

TEST_F(VectorTest, AClearedDatabaseLeavesNothingInTheCachedMatrix) {
  add_chunk("old", "a", "/v/a.md", "2025-01-01 10:00:00", e0());
  {
    auto conn = open();
    // This search loads the matrix, so the old vector is in memory when the data is cleared.
    auto hits = db::vector_similarity_search(conn, "q", fixed(e0()));
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
  }
  ASSERT_TRUE(db::clear_all_data(db_path_).has_value());
  // The new vector differs from the old one on purpose: 0.6 against 1. A score of 1 here would
  // mean that the old row was still being read.
  add_chunk("new", "b", "/v/b.md", "2025-01-02 10:00:00", at_angle(0.6f));
  auto conn = open();
  auto hits = db::vector_similarity_search(conn, "q", fixed(e0()));
  ASSERT_TRUE(hits.has_value());
  std::vector<std::string> ids;
  for (const auto& h : *hits) ids.push_back(h["chunk_id"]);
  EXPECT_EQ(ids, std::vector<std::string>{"new"});
  // Scored by its own vector, not by the old chunk that held its row id.
  EXPECT_EQ((*hits)[0]["vector_similarity"].get<double>(),
            static_cast<double>(*db::cosine_similarity(e0(), at_angle(0.6f))));
}

// The change counters come with the schema, on a new file and on one from
// before them: searches and writes then leave the schema as it is, so no
// search changes it under a writer.
TEST_F(VectorTest, TheSchemaBringsTheChangeCountersAndSearchesChangeNoSchema) {
  // Brings the file to the state from before the change counters. Setting up the database again
  // has to restore the triggers and both tables.
  exec("DROP TRIGGER chunk_changes_bi; DROP TRIGGER chunk_changes_ai; DROP TRIGGER chunk_changes_ad; "
       "DROP TRIGGER chunk_changes_au; DROP TABLE chunk_changes; DROP TABLE vector_index_state");
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  // SQLite raises schema_version with each schema change. It is read after the set-up, so a change
  // made by a later search or write shows up in the final comparison.
  const std::string version = scalar("PRAGMA schema_version");
  add_chunk("a", "alpha", "/v/a.md", "2025-01-01 10:00:00", e0());
  {
    auto conn = open();
    auto hits = db::vector_similarity_search(conn, "q", fixed(e0()));
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->size(), 1u);
  }
  db::SearchFilters filters;
  filters.mode = db::SearchMode::Keyword;
  auto hits = db::hybrid_search(db_path_, "alpha", filters);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 1u);
  add_chunk("b", "beta", "/v/b.md", "2025-01-01 10:00:00", e0());
  caught_up(e0());
  // Two chunks were stored, one before and one after the searches, and both counters moved once
  // for each.
  EXPECT_EQ(scalar("SELECT generation || ' ' || inserted FROM vector_index_state"), "2 2");
  EXPECT_EQ(scalar("PRAGMA schema_version"), version);
}

TEST_F(VectorTest, KeepsTheBestFortyAndMatchesTheRowByRowScanThroughChanges) {
  // The fixed seed makes the vectors the same on repeated runs with the same library, so a
  // mismatch can be reproduced.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  const auto query = unit([&] {
    std::vector<float> v(384);
    for (auto& x : v) x = normal(rng);
    return v;
  }());
  // Rows near the query (many above the threshold) and random ones.
  auto near = [&](float noise) {
    std::vector<float> v(384);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = query[i] + noise * normal(rng);
    return v;
  };
  begin_writes();
  // The noise runs from 0 to 0.059, and each level occurs twice. Even the noisiest row keeps a
  // cosine of about 0.65, so far more than 40 rows pass the threshold and the cut has to choose.
  // Rows n0 and n60 equal the query and tie at the top.
  for (int i = 0; i < 120; ++i) {
    add_chunk("n" + std::to_string(i), "near", "/v/n.md", "2025-01-01 10:00:00", near(0.001f * (i % 60)));
  }
  for (int i = 0; i < 60; ++i) add_chunk("r" + std::to_string(i), "rand", "/v/r.md", "2025-01-01 10:00:00", near(50.0f));
  commit_writes();

  // Comparing the dumped text covers ids, order, fields and similarities at once. The result is
  // the number of hits, or 0 if either way of searching failed.
  auto compare = [&](const char* when) -> std::size_t {
    auto conn = open();
    auto fast = db::vector_similarity_search(conn, "q", fixed(query));
    auto scan = db::vector_similarity_scan(conn, "q", fixed(query));
    EXPECT_TRUE(fast.has_value() && scan.has_value()) << when;
    if (!fast || !scan) return 0;
    EXPECT_EQ(util::dump_json(Json(*fast)), util::dump_json(Json(*scan))) << when;
    return fast->size();
  };
  // The row count and the two counters show how the matrix reached its state, which equal search
  // results alone would not reveal.
  auto expect_loads = [&](std::uint64_t full_loads, std::uint64_t appends, std::size_t rows) {
    auto conn = open();
    const auto stats = db::vector_index::stats_for(conn);
    EXPECT_EQ(stats.full_loads, full_loads);
    EXPECT_EQ(stats.appends, appends);
    EXPECT_EQ(stats.rows, rows);
  };
  EXPECT_EQ(compare("first load"), 40u);
  // Inserts: appended to the matrix.
  add_chunk("late", "late", "/v/l.md", "2025-01-01 10:00:00", query);
  caught_up(query);
  compare("after an insert");
  // 120 near rows, 60 random ones and the late one make 181, reached by one load and one applied
  // round.
  expect_loads(1, 1, 181);
  // Deletes and updates: applied by row id, not reloaded.
  exec("DELETE FROM embeddings WHERE chunk_id IN ('late', 'n0', 'n1')");
  caught_up(query);
  compare("after deletes");
  exec("UPDATE embeddings SET embedding = (SELECT embedding FROM embeddings WHERE chunk_id = 'r5') WHERE chunk_id = 'n2'");
  caught_up(query);
  compare("after an update");
  // Removing three rows leaves 178. Despite its name, the appends counter also moves for the round
  // of deletes and for the round of updates, which is how it gets from 1 to 3.
  expect_loads(1, 3, 178);
  // Triggers dropped (a rebuilt table) and rows written meanwhile: noticed.
  exec("DROP TRIGGER chunk_changes_ai");
  add_chunk("unseen", "x", "/v/u.md", "2025-01-01 10:00:00", query);
  compare("after the triggers were missing");
  // A search loads the matrix anew; one that meets a round a commit woke
  // scans the table meanwhile.
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(120)));
  caught_up(query);
  expect_loads(2, 3, 179);
  // A file put in place of the database (a restore renames one in) carries
  // counters of its own that may read like the cached ones.
  const std::string copy = db_path_ + ".copy";
  // The kept writer connection is closed first so that the copy is made from a file it no longer
  // holds open. The copy therefore lacks the row stored next.
  writer_.reset();
  std::filesystem::copy_file(db_path_, copy);
  add_chunk("after-copy", "x", "/v/c.md", "2025-01-01 10:00:00", query);
  caught_up(query);
  compare("before the swap");
  // An open handle would go on pointing at the replaced file after the rename, so the writer is
  // closed again and the next write goes to the file now at this path.
  writer_.reset();
  std::filesystem::rename(copy, db_path_);
  // This row takes the row id that after-copy had in the other file, but points away from the
  // query. A matrix kept from that file would score the id near 1, while the scan gives -1 and
  // leaves the row out.
  std::vector<float> opposite = query;
  for (auto& x : opposite) x = -x;
  add_chunk("in-swapped-file", "x", "/v/d.md", "2025-01-01 10:00:00", opposite);
  compare("after the swap and a write that brings the counter back to the cached value");
}

// Tables of mixed changes through the chunk table: once the reader has applied
// each, the in-memory stage answers as the row-by-row scan of the same table
// (the same hits, order and similarity bits, or the same error), and none of
// them loads the table again. Searches on other threads run beside the
// changes all along and always answer.
TEST_F(VectorTest, MixedChangesAnswerAsTheRowByRowScanWithoutReloads) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> query(384);
  for (auto& x : query) x = normal(rng);
  auto near = [&](float noise) {
    std::vector<float> v(384);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = query[i] + noise * normal(rng);
    return v;
  };
  begin_writes();
  // One row in four, 75 of 300, gets little noise and a cosine of about 0.9. The others come out
  // near 0, so hits have to be picked from among many rows that do not qualify.
  for (int i = 0; i < 300; ++i) {
    add_chunk("n" + std::to_string(i), "t", "/v/n.md", "2025-01-01 10:00:00", near(i % 4 == 0 ? 0.5f : 40.0f));
  }
  // Stored without a vector, so that a later step can give it one and turn an ignored row into a
  // matrix row.
  add_chunk("plain", "no vector", "/v/p.md");
  commit_writes();

  // Failures are compared as well: both ways must succeed or both must fail, and then with the
  // same detail.
  auto compare = [&](const std::string& when) {
    auto conn = open();
    auto fast = db::vector_similarity_search(conn, "q", fixed(query));
    auto scan = db::vector_similarity_scan(conn, "q", fixed(query));
    ASSERT_EQ(fast.has_value(), scan.has_value()) << when;
    if (!fast) {
      EXPECT_EQ(fast.error().detail, scan.error().detail) << when;
      return;
    }
    EXPECT_EQ(util::dump_json(Json(*fast)), util::dump_json(Json(*scan))) << when;
  };
  compare("first load");

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> beside;
  for (int t = 0; t < 3; ++t) {
    // Each round opens its own connection, so these threads share the cached matrix but no SQLite
    // handle. A failed search also counts as answered, since the point is that calls return.
    beside.emplace_back([&] {
      while (!done.load()) {
        auto conn = open();
        auto hits = db::vector_similarity_search(conn, "q", fixed(query));
        // A text vector fails the stage while it is there, as it fails the scan.
        if (hits) {
          EXPECT_LE(hits->size(), 40u);
        }
        ++answered;
      }
    });
  }
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"inserts", [&] { for (int i = 0; i < 20; ++i) add_chunk("a" + std::to_string(i), "t", "/v/a.md", "2025-01-01 10:00:00", near(0.1f * i)); }},
      {"a vector updated and a row deleted",
       [&] {
         exec("UPDATE embeddings SET embedding = (SELECT embedding FROM embeddings WHERE chunk_id = 'a0') WHERE chunk_id = 'n5'");
         exec("DELETE FROM embeddings WHERE chunk_id = 'n8'");
       }},
      {"a vector taken away and one given",
       [&] {
         exec("UPDATE embeddings SET embedding = NULL WHERE chunk_id = 'n4'");
         exec("UPDATE embeddings SET embedding = (SELECT embedding FROM embeddings WHERE chunk_id = 'a1') WHERE chunk_id = 'plain'");
       }},
      {"a chunk stored again under its id",
       [&] {
         // The REPLACE removes the old row and inserts a new one. SQLite fires no delete trigger
         // for such a removal unless recursive triggers are on, so the old row's departure must
         // reach the matrix another way.
         exec("INSERT OR REPLACE INTO embeddings (chunk_id, content, embedding) SELECT 'n12', 'again', embedding FROM "
              "embeddings WHERE chunk_id = 'a2'");
       }},
      {"the highest row deleted and its row id taken again",
       [&] {
         // The freed highest id goes to the next insert, so one id stands for two different chunks
         // within a step. The matrix has to end up with the second one's vector.
         exec("DELETE FROM embeddings WHERE rowid = (SELECT MAX(rowid) FROM embeddings)");
         add_chunk("b0", "t", "/v/b.md", "2025-01-01 10:00:00", query);
       }},
      {"a row's id changed", [&] { exec("UPDATE embeddings SET rowid = 100000 WHERE chunk_id = 'n16'"); }},
      {"a vector changed twice, searched between",
       [&] {
         exec("UPDATE embeddings SET embedding = (SELECT embedding FROM embeddings WHERE chunk_id = 'a3') WHERE chunk_id = 'n24'");
         // This search reads the changed row while the matrix is behind. What it may have kept for
         // that row must not answer after the second change, although the row id is the same.
         compare("between the two changes");
         exec("UPDATE embeddings SET embedding = (SELECT embedding FROM embeddings WHERE chunk_id = 'n25') WHERE chunk_id = 'n24'");
       }},
      {"a third of the rows deleted (the matrix is compacted)", [&] { exec("DELETE FROM embeddings WHERE rowid % 3 = 0"); }},
      {"a vector stored as text", [&] { exec("UPDATE embeddings SET embedding = printf('%.1600c', 'x') WHERE chunk_id = 'n20'"); }},
      {"the text vector deleted", [&] { exec("DELETE FROM embeddings WHERE chunk_id = 'n20'"); }},
  };
  for (const auto& [what, change] : steps) {
    // A snapshot taken before the change, read once the reader has applied it.
    auto older = open();
    // BEGIN alone takes no snapshot in SQLite; the scan that follows is the first read and fixes
    // what this connection sees until its COMMIT. Its result is the yardstick for the search made
    // after the change.
    ASSERT_TRUE(older.exec("BEGIN"));
    auto older_scan = db::vector_similarity_scan(older, "q", fixed(query));
    // Searches whose snapshot is ahead of the matrix read the changed rows beside it.
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(120)));
    // The reader is idle after the wait and is then held back, so the change cannot be applied
    // before the comparison. Without the hold, the matrix might catch up first and the case would
    // go untested.
    db::OneReader::hold(true);
    change();
    compare(what + ", the matrix behind");
    db::OneReader::hold(false);
    caught_up(query);
    compare(what);
    {
      // The matrix is now newer than this connection's snapshot. The answer must still be the one
      // scanned before the change, without rows that were added or altered since.
      auto in_older = db::vector_similarity_search(older, "q", fixed(query));
      ASSERT_EQ(in_older.has_value(), older_scan.has_value()) << what;
      if (in_older) {
        EXPECT_EQ(util::dump_json(Json(*in_older)), util::dump_json(Json(*older_scan))) << what << ", the matrix ahead";
      }
      ASSERT_TRUE(older.exec("COMMIT"));
    }
    auto conn = open();
    // The count stays at the one load from the start, so each step was taken in as changes and not
    // by reading the table again.
    EXPECT_EQ(db::vector_index::stats_for(conn).full_loads, 1u) << what;
  }
  // The threads are joined before the cache is cleared below; a search still running could load
  // the matrix again in between.
  done.store(true);
  for (auto& t : beside) t.join();
  EXPECT_GT(answered.load(), 0);
  {
    auto conn = open();
    EXPECT_GE(db::vector_index::stats_for(conn).compactions, 1u);
    // Two for each of the ten steps makes at least 20 searches that read changed rows beside the
    // matrix.
    EXPECT_GE(db::vector_index::stats_for(conn).overlaid, 2 * steps.size());
  }
  // And as a matrix loaded afresh.
  db::vector_index::clear();
  compare("loaded afresh");
}

TEST_F(VectorTest, ACommitIsAppliedWithoutASearchAskingForIt) {
  add_chunk("first", "a", "/v/a.md", "2025-01-01 10:00:00", e0());
  caught_up(e0());
  // Taken after the first chunk is in the matrix, so the differences below come from the second
  // chunk alone.
  const auto before = [&] {
    auto conn = open();
    return db::vector_index::stats_for(conn);
  }();
  add_chunk("woken", "b", "/v/b.md", "2025-01-01 10:00:00", at_angle(0.9f));
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(120)));
  auto conn = open();
  const auto after = db::vector_index::stats_for(conn);
  EXPECT_EQ(after.appends, before.appends + 1);
  EXPECT_EQ(after.rows, 2u);
  // An unchanged search count shows that the commit itself woke the reader. Reading the statistics
  // does not count as a search.
  EXPECT_EQ(after.searches, before.searches);
}

TEST_F(VectorTest, RowsPastTheFirstThousandsAreScannedAsTheyWereStored) {
  // The matrix grows in slabs of rows: the best rows lie on both sides of a
  // slab's end, some loaded at once and some appended later.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<float> query(384);
  for (auto& x : query) x = normal(rng);
  auto row = [&](int i) {
    std::vector<float> v(384);
    // One row in 97 lies near the query: 43 in the first load and 93 in the whole table, so 40
    // hits are always available. Where the number is also a multiple of 7 the noise is 0, which
    // makes 14 exact copies of the query. Their ties must come out in the same order as in the
    // scan.
    const float noise = i % 97 == 0 ? 0.01f * static_cast<float>(i % 7) : 50.0f;
    for (std::size_t d = 0; d < v.size(); ++d) v[d] = query[d] + noise * normal(rng);
    return v;
  };
  auto load = [&](int from, int to) {
    begin_writes();
    for (int i = from; i < to; ++i) add_chunk("c" + std::to_string(i), "t", "/v/c.md", "2025-01-01 10:00:00", row(i));
    commit_writes();
  };
  auto compare = [&](const char* when) {
    auto conn = open();
    auto fast = db::vector_similarity_search(conn, "q", fixed(query));
    auto scan = db::vector_similarity_scan(conn, "q", fixed(query));
    ASSERT_TRUE(fast.has_value() && scan.has_value()) << when;
    EXPECT_EQ(fast->size(), 40u) << when;
    EXPECT_EQ(util::dump_json(Json(*fast)), util::dump_json(Json(*scan))) << when;
  };
  load(0, 4090);
  compare("first load");
  load(4090, 9000);
  caught_up(query);
  compare("after rows appended past two slab ends");
  auto conn = open();
  // Still one load for 9,000 rows, so the second batch of 4,910 was added to the matrix in place.
  EXPECT_EQ(db::vector_index::stats_for(conn).full_loads, 1u);
  EXPECT_EQ(db::vector_index::stats_for(conn).rows, 9000u);
}

// A search while the matrix loads in the background answers at once, without
// vector hits (or, when the load won the race, with the loaded ones); once
// the load is done searches use that matrix, loaded once, and agree with the
// row-by-row scan.
TEST_F(VectorTest, BackgroundLoadLeavesSearchesKeywordOnlyUntilDone) {
  begin_writes();
  for (int i = 0; i < 3000; ++i) {
    // The cosines run from 0.5 to 0.5999 and each occurs three times. All 3,000 rows pass the
    // threshold, so a complete answer has exactly 40 hits, and any other number but 0 would come
    // from a half-loaded matrix.
    add_chunk("c" + std::to_string(i), "t", "/v/c.md", "2025-01-01 10:00:00", at_angle(0.5f + 0.0001f * (i % 1000)));
  }
  commit_writes();
  // The first call starts the load and returns true. The second finds it started or finished and
  // returns false, which is what keeps the load count at 1.
  ASSERT_TRUE(db::load_vectors_in_background(db_path_));
  EXPECT_FALSE(db::load_vectors_in_background(db_path_)) << "a second load while one runs or after it";
  {
    auto conn = open();
    auto during = db::vector_similarity_search(conn, "q", fixed(e0()));
    ASSERT_TRUE(during.has_value());
    EXPECT_TRUE(during->empty() || during->size() == 40u) << during->size();
  }
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(120)));
  auto conn = open();
  auto fast = db::vector_similarity_search(conn, "q", fixed(e0()));
  auto scan = db::vector_similarity_scan(conn, "q", fixed(e0()));
  ASSERT_TRUE(fast.has_value() && scan.has_value());
  EXPECT_EQ(fast->size(), 40u);
  EXPECT_EQ(util::dump_json(Json(*fast)), util::dump_json(Json(*scan)));
  EXPECT_EQ(db::vector_index::stats_for(conn).full_loads, 1u);
}

TEST_F(VectorTest, ATextVectorFailsTheStageLikeTheScan) {
  add_chunk("ok", "a", "/v/a.md", "2025-01-01 10:00:00", e0());
  // The printf call makes a text of 1,600 characters, longer than the 1,536 bytes of a 384-element
  // vector. It is the column's type that the error names, not its length.
  exec("INSERT INTO embeddings (chunk_id, content, embedding) VALUES ('bad', 'b', printf('%.1600c', 'x'))");
  auto conn = open();
  auto fast = db::vector_similarity_search(conn, "q", fixed(e0()));
  auto scan = db::vector_similarity_scan(conn, "q", fixed(e0()));
  ASSERT_FALSE(fast.has_value());
  ASSERT_FALSE(scan.has_value());
  // One bad row fails the whole search, though a good row exists, and both ways report the same
  // error.
  EXPECT_EQ(fast.error(), scan.error());
  EXPECT_EQ(fast.error().detail, "Invalid column type Text at index: 4, name: embedding");
}

TEST(VectorOrder, SemanticScores) {
  std::vector<Json> hits = {Json{{"chunk_id", "none"}}, Json{{"chunk_id", "a"}, {"vector_similarity", 0.35f}},
                            Json{{"chunk_id", "b"}, {"vector_similarity", 0.875}},
                            Json{{"chunk_id", "neg"}, {"vector_similarity", -0.125}}};
  // The score is 100 times the similarity, rounded with halves going away from zero: 87.5 gives 88
  // and -12.5 gives -13. A hit without a similarity counts as 0 and so ranks above a negative one.
  const auto ordered = db::order_semantic_results(hits);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& h : ordered) got.emplace_back(h["chunk_id"], h["relevance_score"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"b", 88}, {"a", 35}, {"none", 0}, {"neg", -13}}));
}

// What searches of one snapshot share beside a published state answers only
// that state and snapshot, and keeps no state alive once it is let go of (a
// matrix or index made anew must be freed).
TEST(LastBeside, AnswersOnlyItsStateAndSnapshotAndHoldsNoState) {
  db::LastBeside<int, int> last;
  int makes = 0;
  // Builds a callable that counts its calls, so the test can tell a kept value from one made
  // again.
  auto make = [&](int value) {
    return [&makes, value]() -> std::expected<std::shared_ptr<const int>, std::string> {
      ++makes;
      return std::make_shared<const int>(value);
    };
  };
  auto state = std::make_shared<const int>(1);
  const std::weak_ptr<const int> watched = state;
  const db::vector_index::ChangeStamp stamp{"token", 3, 0, 40};
  // The outer star opens the expected result and the inner one follows the shared pointer to the
  // value.
  EXPECT_EQ(**last.find_or_make(state, stamp, make(7)), 7);
  EXPECT_EQ(**last.find_or_make(state, stamp, make(8)), 7) << "the value kept answers";
  EXPECT_EQ(makes, 1);
  const std::pair<const char*, db::vector_index::ChangeStamp> others[] = {
      {"a later log entry", {"token", 3, 0, 41}},
      {"another generation", {"token", 4, 0, 40}},
      {"another token", {"other", 3, 0, 40}},
  };
  for (const auto& [what, other] : others) EXPECT_EQ(last.find(state, other), nullptr) << what;
  // A state is recognised by its identity and not by its content: this one also holds 1 but is
  // another object.
  EXPECT_EQ(last.find(std::make_shared<const int>(1), stamp), nullptr) << "an equal state that is another";
  EXPECT_EQ(**last.find_or_make(state, others[0].second, make(9)), 9);
  EXPECT_EQ(last.find(state, stamp), nullptr) << "only the last one made is kept";
  // This drops the test's last strong reference. The weak pointer expires at once only if the kept
  // entry holds no strong reference of its own.
  state.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(last.find(std::make_shared<const int>(1), stamp), nullptr) << "a state made after the first was freed";

  // Nothing made (a failure, or none to share) is not kept: the next makes its own.
  auto fresh = std::make_shared<const int>(2);
  makes = 0;
  auto none = [&]() -> std::expected<std::shared_ptr<const int>, std::string> {
    ++makes;
    return nullptr;
  };
  auto failed = [&]() -> std::expected<std::shared_ptr<const int>, std::string> {
    ++makes;
    return std::unexpected("read failed");
  };
  // An empty pointer is a success with nothing to share, unlike the error below. Neither is kept,
  // so the three calls run three makes.
  EXPECT_EQ(*last.find_or_make(fresh, stamp, none), nullptr);
  EXPECT_FALSE(last.find_or_make(fresh, stamp, failed).has_value());
  EXPECT_EQ(**last.find_or_make(fresh, stamp, make(5)), 5);
  EXPECT_EQ(makes, 3);

  // A make that throws leaves none of the same waiting for it (a wait here would never end).
  auto other = std::make_shared<const int>(3);
  auto throws = [&]() -> std::expected<std::shared_ptr<const int>, std::string> { throw std::bad_alloc(); };
  // The exception reaches the caller, and the entry being made must be cleared on the way out. The
  // next call, with the same state and stamp, would otherwise wait for a maker that is gone.
  EXPECT_THROW((void)last.find_or_make(other, stamp, throws), std::bad_alloc);
  EXPECT_EQ(**last.find_or_make(other, stamp, make(6)), 6);
}

// Rows kept as changed past the most kept: the ones kept longest go first,
// and a row kept again stays where it was; another token starts over.
TEST(RowsAsChanged, PastTheMostKeptTheOldestGoAndAnotherTokenStartsOver) {
  using Rows = db::RowsAsChanged<int>;
  Rows rows;
  const std::int64_t most = static_cast<std::int64_t>(Rows::kMostKept);
  auto keep = [&](const std::string& token, std::int64_t from, std::int64_t to) {
    std::vector<Rows::Kept> kept;
    for (auto rowid = from; rowid < to; ++rowid) kept.push_back({rowid, rowid + 1, std::make_shared<const int>(rowid)});
    rows.keep_each(token, std::move(kept));
  };
  // A row counts as found if the lookup has an entry, its pointer is set and the value is the row
  // id stored by keep. This also catches an entry returned for the wrong row.
  auto found = [&](const std::string& token, std::int64_t rowid) {
    const auto out = rows.find_each(token, {db::vector_index::ChangedRow{rowid, rowid + 1}});
    return out[0].has_value() && *out[0] && **out[0] == rowid;
  };
  // The first call fills the store exactly. Ten more rows then push out ids 0 to 9, and 10 becomes
  // the oldest one left. Had keeping id 0 again renewed it, 0 would have stayed and 10 would have
  // gone instead.
  keep("a", 0, most);
  keep("a", 0, 1);  // already kept: it stays the oldest
  keep("a", most, most + 10);
  for (std::int64_t rowid : {0, 9}) EXPECT_FALSE(found("a", rowid)) << rowid;
  for (std::int64_t rowid : {std::int64_t{10}, most - 1, most, most + 9}) EXPECT_TRUE(found("a", rowid)) << rowid;
  EXPECT_FALSE(found("b", most)) << "another token's rows";
  keep("b", 0, 1);
  EXPECT_TRUE(found("b", 0));
  EXPECT_FALSE(found("a", most)) << "rows of the token before";
}

// Searches of one snapshot that arrive while the first of them makes the
// shared value wait for it instead of reading the same rows again.
TEST(LastBeside, SearchesArrivingWhileOneMakesTheValueTakeItsValue) {
  db::LastBeside<int, int> last;
  const auto state = std::make_shared<const int>(1);
  const db::vector_index::ChangeStamp stamp{"token", 3, 0, 40};
  constexpr int kSearches = 8;
  std::atomic<int> arrived{0}, makes{0};
  std::vector<std::shared_ptr<const int>> got(kSearches);
  {
    // The threads join at the end of this block, so the results below are read after all writes.
    // Each thread writes its own slot, which needs no lock.
    std::vector<std::jthread> searches;
    for (int i = 0; i < kSearches; ++i)
      searches.emplace_back([&, i] {
        ++arrived;
        auto value = last.find_or_make(state, stamp, [&]() -> std::expected<std::shared_ptr<const int>, std::string> {
          ++makes;
          // The first holds on until every search has come.
          while (arrived.load() < kSearches) std::this_thread::yield();
          return std::make_shared<const int>(7);
        });
        if (value) got[static_cast<std::size_t>(i)] = *value;
      });
  }
  EXPECT_EQ(makes.load(), 1);
  // The pointers are compared, not the numbers, so the searches must share one object instead of
  // holding equal copies.
  for (const auto& value : got) EXPECT_EQ(value, got[0]);
  ASSERT_NE(got[0], nullptr);
}

}  // namespace
