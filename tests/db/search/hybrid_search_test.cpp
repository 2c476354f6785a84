#include "db/search/hybrid_search.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "db/provenance/provenance.hpp"
#include "db/search/keyword_index.hpp"
#include "db/search/vector_index.hpp"
#include "embedding/embedder.hpp"
#include "support/index_fixture.hpp"
#include "util/background_work.hpp"

namespace {

using test_support::IndexTest;
using util::Json;

// Builds a 384-component vector of length 1, so similarities can be read off the arguments.
// axis(0, 0.8f) holds 0.8 at index 0 and sqrt(1 - 0.64) = 0.6 at index 1, which gives 0.8 against
// axis(0). With a weight below 1, i and j must differ, or the second assignment overwrites the
// first.
std::vector<float> axis(std::size_t i, float weight = 1.0f, std::size_t j = 1) {
  std::vector<float> v(384, 0.0f);
  v[i] = weight;
  if (weight < 1.0f) v[j] = std::sqrt(1.0f - weight * weight);
  return v;
}

// Returns the keys in iteration order. The tests compare them with lists that are not
// alphabetical, so they hold only while Json keeps its keys in insertion order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

class HybridSearchTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // The vector index is cleared through a call that names no database, so a fresh database file
    // alone would not reset it between tests.
    db::vector_index::clear();
  }

  struct Outcome {
    std::vector<Json> hits;
    std::string console;
  };

  // The default embedder ignores the text and returns axis(0), so a chunk's similarity to any
  // query is simply the first component of its unit vector. A failed search is reported as a test
  // failure and leaves hits empty.
  Outcome search(const std::string& query, db::SearchFilters filters = {},
                 db::QueryEmbedder embed = [](std::string_view) { return axis(0); }) {
    testing::internal::CaptureStdout();
    auto result = db::hybrid_search(db_path_, query, filters, embed);
    // The capture ends before the result is checked: gtest allows one stdout capture at a time,
    // and a failure message printed earlier would land in the captured text.
    Outcome out{{}, testing::internal::GetCapturedStdout()};
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().detail);
    if (result) out.hits = std::move(*result);
    return out;
  }

  static db::SearchFilters mode(db::SearchMode m) {
    db::SearchFilters f;
    f.mode = m;
    return f;
  }

  // A search that finds nothing returns one object with a message and no chunk_id. It is shown
  // here as "<message>", so one comparison of ids covers both outcomes.
  static std::vector<std::string> ids(const std::vector<Json>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.value("chunk_id", "<" + h.value("message", std::string()) + ">"));
    return out;
  }
};

TEST_F(HybridSearchTest, KeywordStagesReplaceEachOtherWithTheirConsoleLines) {
  add_chunk("r1", "The annual report for 2024", "/docs/a.md");
  add_chunk("s1", "annualreport draft", "/docs/b.md");
  add_chunk("q1", "q3-budget figures", "/docs/c.md");
  add_chunk("p1", "this is a i test", "/docs/d.md");

  // A query of blanks alone prints nothing and returns no hits at all, not even the message object
  // that an unmatched word gets.
  EXPECT_EQ(search("  \t ").console, "");
  EXPECT_TRUE(search("  \t ").hits.empty());

  // The console shows the query trimmed but otherwise as typed, while the tokens are lower-cased,
  // stripped of punctuation and freed of the repeated "report". Chunk s1 is not counted because
  // "annualreport" is a single word to the full-text index.
  auto fts = search(" Annual REPORT, report!! ", mode(db::SearchMode::Keyword));
  EXPECT_EQ(fts.console,
            "[Velmorant] hybrid_search query='Annual REPORT, report!!' tokens=[\"annual\", \"report\"] mode=keyword\n"
            "[Velmorant] hybrid_search FTS returned 1 results\n");
  ASSERT_EQ(ids(fts.hits), std::vector<std::string>{"r1"});
  EXPECT_EQ(keys_of(fts.hits[0]),
            (std::vector<std::string>{"chunk_id", "content", "source_file", "title", "document_type", "created_at",
                                      "search_type", "provenance", "relevance_score"}));
  EXPECT_EQ(fts.hits[0]["search_type"], "fts_bm25");

  // A hyphenated term reaches the bm25 stage.
  EXPECT_NE(search("q3-budget", mode(db::SearchMode::Keyword)).console.find("FTS returned 1 results"),
            std::string::npos);

  auto any_term = search("annual", mode(db::SearchMode::Keyword));
  EXPECT_NE(any_term.console.find("FTS returned 1 results"), std::string::npos);
  // "annualrep" is no whole word in any chunk, so the full-text stage finds nothing and prints no
  // line. The next stage looks for substrings and finds it inside "annualreport".
  auto substring = search("annualrep", mode(db::SearchMode::Keyword));
  EXPECT_EQ(substring.console,
            "[Velmorant] hybrid_search query='annualrep' tokens=[\"annualrep\"] mode=keyword\n"
            "[Velmorant] hybrid_search keyword OR returned 1 results\n");
  EXPECT_EQ(substring.hits[0]["search_type"], "keyword_or");

  // Both words are one letter long and are dropped, which leaves no tokens for the earlier stages.
  // The phrase fallback then looks for the query as a whole, ignoring case, and finds "a i" in p1.
  auto phrase = search("a I", mode(db::SearchMode::Keyword));
  EXPECT_EQ(phrase.console,
            "[Velmorant] hybrid_search query='a I' tokens=[] mode=keyword\n"
            "[Velmorant] hybrid_search phrase fallback returned 1 results\n");
  EXPECT_EQ(ids(phrase.hits), std::vector<std::string>{"p1"});
  EXPECT_EQ(phrase.hits[0]["search_type"], "phrase_fallback");

  auto nothing = search("zebra", mode(db::SearchMode::Keyword));
  EXPECT_EQ(nothing.console,
            "[Velmorant] hybrid_search query='zebra' tokens=[\"zebra\"] mode=keyword\n"
            "[Velmorant] hybrid_search keyword OR returned 0 results\n"
            "[Velmorant] hybrid_search phrase fallback returned 0 results\n");
  ASSERT_EQ(nothing.hits.size(), 1u);
  // filters_applied stays false although a mode was set: choosing a mode does not count as
  // filtering.
  EXPECT_EQ(util::dump_json(nothing.hits[0]),
            R"({"message":"No chunks found matching query","query":"zebra","search_type":"none","mode":"keyword","filters_applied":false})");
}

TEST_F(HybridSearchTest, OversizedQueriesAnswerLikeAnyOther) {
  add_chunk("a", "the budget for 2025", "/docs/a.md");
  std::string many;  // 1,500 distinct words
  for (int i = 0; i < 1500; ++i) many += " word" + std::to_string(i);
  const std::string long_term(50'000, 'x');
  struct Case {
    std::string why, query;
    std::vector<std::string> ids;
  };
  // The list in many starts with a space, so "budget" + many keeps "budget" as a word of its own.
  // The found word must still lead to chunk a however much unmatched text follows it.
  const Case cases[] = {
      {"many words, none found", many, {"<No chunks found matching query>"}},
      {"many words after a found one", "budget" + many, {"a"}},
      {"a 50 KB term", long_term, {"<No chunks found matching query>"}},
      {"a 50 KB term after a found one", "budget " + long_term, {"a"}},
  };
  for (const auto& c : cases) {
    for (auto m : {db::SearchMode::Keyword, db::SearchMode::Hybrid}) {
      auto out = search(c.query, mode(m));
      EXPECT_EQ(ids(out.hits), c.ids) << c.why;
      EXPECT_LT(out.console.size(), 2'000u) << c.why;  // the query is shown cut short
    }
  }
}

TEST_F(HybridSearchTest, ChunksWrittenWithoutKeywordEntriesAreFoundAfterEarlierSearches) {
  add_chunk("a", "first budget", "/docs/a.md");
  // These searches move the last checked row past chunk a, so the gap made below lies above a
  // point that was already checked.
  EXPECT_EQ(search("budget", mode(db::SearchMode::Keyword)).hits.size(), 1u);
  EXPECT_EQ(search("budget", mode(db::SearchMode::Keyword)).hits.size(), 1u);
  // Without this trigger the next chunk reaches the table but gets no full-text entry, which is
  // the gap the search has to notice.
  exec("DROP TRIGGER embeddings_ai");
  add_chunk("b", "second budget", "/docs/b.md");
  // Searches answer from the keyword index as its reader last published it;
  // its round after the write is waited for.
  auto caught_up = [&] {
    // Asks the keyword index directly instead of calling search(), which would do the backfill
    // here and leave no console line for the search being tested.
    auto conn = open();
    ASSERT_TRUE(db::keyword_index::top_matches(conn, {"budget"}, 100).has_value());
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::minutes(2)));
  };
  caught_up();
  auto out = search("budget", mode(db::SearchMode::Keyword));
  // The number is that of all chunks in the table, not of the missing ones: only b lacked an
  // entry, yet 2 are reported, and later 3 when only c is missing.
  EXPECT_NE(out.console.find("[Velmorant] Backfilled embeddings_fts index (2 chunks)\n"), std::string::npos)
      << out.console;
  EXPECT_NE(out.console.find("FTS returned 2 results"), std::string::npos) << out.console;
  // Only rows above the last check are counted now; a new gap there is still found.
  add_chunk("c", "third budget", "/docs/c.md");
  caught_up();
  out = search("budget", mode(db::SearchMode::Keyword));
  EXPECT_NE(out.console.find("[Velmorant] Backfilled embeddings_fts index (3 chunks)\n"), std::string::npos)
      << out.console;
  EXPECT_NE(out.console.find("FTS returned 3 results"), std::string::npos) << out.console;
  EXPECT_EQ(search("budget", mode(db::SearchMode::Keyword)).console.find("Backfilled"), std::string::npos);
}

// After a chunk is updated or deleted, the rows up to the last check are
// taken as indexed only when each row the change log names there still has
// its entry: one whose entry went missing is found and given it again.
TEST_F(HybridSearchTest, ARowChangedBelowTheLastCheckWithoutItsKeywordEntryIsFound) {
  add_chunk("a", "first budget", "/docs/a.md");
  add_chunk("b", "second budget", "/docs/b.md");
  EXPECT_EQ(search("budget", mode(db::SearchMode::Keyword)).hits.size(), 2u);
  // With the triggers still in place the entry goes together with its row, so the changed row
  // alone must not cause a backfill.
  exec("DELETE FROM embeddings WHERE chunk_id = 'b'");
  auto out = search("budget", mode(db::SearchMode::Keyword));
  EXPECT_EQ(out.console.find("Backfilled"), std::string::npos) << out.console;
  exec("DROP TRIGGER embeddings_au");
  // The full-text 'delete' command needs the text exactly as it was indexed, so it has to run with
  // the old content. Row 1 is chunk a, the first one added.
  exec("INSERT INTO embeddings_fts(embeddings_fts, rowid, content) VALUES ('delete', 1, 'first budget')");
  // With the update trigger gone, the new content gets no entry, so row 1 has changed and is
  // missing from the index. The backfill then reports 1 chunk, since b was deleted.
  exec("UPDATE embeddings SET content = 'first budget again' WHERE chunk_id = 'a'");
  out = search("budget", mode(db::SearchMode::Keyword));
  EXPECT_NE(out.console.find("[Velmorant] Backfilled embeddings_fts index (1 chunks)\n"), std::string::npos)
      << out.console;
}

TEST_F(HybridSearchTest, AnyTermStageRanksRowsWithMoreTermsFirst) {
  add_chunk("two", "alphabet soup", "/docs/a.md", "2025-01-01 00:00:00");
  add_chunk("one", "gamma ray", "/docs/b.md", "2025-06-01 00:00:00");
  // None of the three terms is a whole word, so the substring stage answers: "alphabet" holds
  // "alph" and "bet", while "gamma" holds only "gam". Chunk one is the newer, so an order by date
  // would put it first and fail the test.
  auto out = search("alph bet gam", mode(db::SearchMode::Keyword));
  EXPECT_NE(out.console.find("keyword OR returned 2 results"), std::string::npos) << out.console;
  EXPECT_EQ(ids(out.hits), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(out.hits[0]["relevance_score"], 2 + 14 + 14);
}

TEST_F(HybridSearchTest, TermsAndQuoting) {
  EXPECT_EQ(db::extract_query_terms(" Annual REPORT, report!! "), (std::vector<std::string>{"annual", "report"}));
  // "c++" loses its signs, and the single letter left is dropped like "a" and "I". "é" stays: it
  // is one character but two bytes in UTF-8.
  EXPECT_EQ(db::extract_query_terms("a I c++ é"), (std::vector<std::string>{"é"}));
  EXPECT_EQ(db::extract_query_terms("\"don't\" (node.js) snake_case"),
            (std::vector<std::string>{"don't", "node.js", "snake_case"}));
  EXPECT_TRUE(db::extract_query_terms("?!").empty());
  // Unlike extract_query_terms, this keeps punctuation and repeated words; it lower-cases and
  // drops one-letter words.
  EXPECT_EQ(db::tokenize_query("?! A bb bb"), (std::vector<std::string>{"?!", "bb", "bb"}));
  EXPECT_EQ(db::quote_fts_term("snake_case"), "snake_case");
  // An unquoted full-text term may hold only letters, digits, underscores and non-ASCII
  // characters. A hyphen or an apostrophe would be read as query syntax, so such terms are quoted,
  // and a quote inside one is doubled.
  EXPECT_EQ(db::quote_fts_term("q3-report"), "\"q3-report\"");
  EXPECT_EQ(db::quote_fts_term("don't"), "\"don't\"");
  EXPECT_EQ(db::quote_fts_term("say\"hi"), "\"say\"\"hi\"");
  EXPECT_EQ(db::quote_fts_term("naïve"), "naïve");
}

TEST_F(HybridSearchTest, PersonQueriesGetTheFileNameSupplementAndTheCap) {
  exec("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('p-alex', 2, 'Person', 'Alex Smith')");
  begin_writes();
  // None of these ten chunks has "alex" in its text, only in its path, so the full-text stage
  // cannot find them. The supplement adds one chunk for the file, not all ten.
  for (int i = 0; i < 10; ++i) add_chunk("n" + std::to_string(i), "meeting notes " + std::to_string(i), "/docs/alex/notes.md");
  for (int i = 0; i < 3; ++i) add_chunk("x" + std::to_string(i), "alex said " + std::to_string(i), "/docs/x.md");
  commit_writes();

  auto out = search("alex", mode(db::SearchMode::Keyword));
  EXPECT_EQ(out.console,
            "[Velmorant] hybrid_search query='alex' tokens=[\"alex\"] mode=keyword\n"
            "[Velmorant] hybrid_search FTS returned 3 results\n"
            "[Velmorant] hybrid_search filename supplement returned 1 files\n");
  // Two hits of x.md at most, and the first chunk of the file named after the person.
  ASSERT_EQ(out.hits.size(), 3u);
  int from_x = 0;
  for (const auto& h : out.hits) {
    if (h["source_file"] == "/docs/x.md") ++from_x;
    if (h["search_type"] == "filename_match") {
      EXPECT_EQ(h["chunk_id"], "n0");
    }
  }
  EXPECT_EQ(from_x, 2);

  // "notes about alex from march" is no person query: no supplement.
  EXPECT_EQ(search("notes about alex from march", mode(db::SearchMode::Keyword)).console.find("supplement"),
            std::string::npos);
}

TEST_F(HybridSearchTest, VectorStageMergeAndKeyOrders) {
  // Against the query vector axis(0) the similarities are 1 for both, 0.8 for vec and 0 for far.
  // The vector stage therefore returns two, while the full-text stage returns both and far.
  add_chunk("both", "budget plan", "/docs/a.md", "2025-01-01 00:00:00", axis(0));
  add_chunk("vec", "unrelated words", "/docs/b.md", "2025-01-01 00:00:00", axis(0, 0.8f));
  add_chunk("far", "budget far away", "/docs/c.md", "2025-01-01 00:00:00", axis(5));

  auto hybrid = search("budget");
  EXPECT_EQ(hybrid.console,
            "[Velmorant] hybrid_search query='budget' tokens=[\"budget\"] mode=hybrid\n"
            "[Velmorant] hybrid_search FTS returned 2 results\n"
            "[Velmorant] hybrid_search vector similarity returned 2 results\n");
  ASSERT_EQ(hybrid.hits.size(), 3u);
  Json by_id;
  for (const auto& h : hybrid.hits) by_id[h["chunk_id"].get<std::string>()] = h;
  EXPECT_EQ(by_id["both"]["search_type"], "fts_bm25");  // found twice, kept once from the earlier stage
  EXPECT_EQ(keys_of(by_id["both"]).back(), "relevance_score");
  const auto keyword_keys = keys_of(by_id["far"]);
  EXPECT_EQ(std::vector<std::string>(keyword_keys.end() - 4, keyword_keys.end()),
            (std::vector<std::string>{"search_type", "provenance", "vector_similarity", "relevance_score"}));
  // The vector stage did not return this chunk, but in hybrid mode a keyword hit still carries the
  // field, with 0.0. The key also stands after provenance here and before it in hits from the
  // vector stage.
  EXPECT_EQ(by_id["far"]["vector_similarity"], 0.0);
  const auto vector_keys = keys_of(by_id["vec"]);
  EXPECT_EQ(std::vector<std::string>(vector_keys.end() - 4, vector_keys.end()),
            (std::vector<std::string>{"search_type", "vector_similarity", "provenance", "relevance_score"}));
  EXPECT_EQ(ids(hybrid.hits).front(), "both");

  auto semantic = search("budget", mode(db::SearchMode::Semantic));
  EXPECT_EQ(semantic.console,
            "[Velmorant] hybrid_search query='budget' tokens=[\"budget\"] mode=semantic\n"
            "[Velmorant] hybrid_search vector similarity returned 2 results\n");
  EXPECT_EQ(ids(semantic.hits), (std::vector<std::string>{"both", "vec"}));
  // In semantic mode the score is the similarity times 100, so 1 gives 100 and 0.8 gives 80.
  EXPECT_EQ(semantic.hits[0]["relevance_score"], 100);
  EXPECT_EQ(semantic.hits[1]["relevance_score"], 80);
  for (const auto& h : semantic.hits) EXPECT_EQ(h["search_type"], "vector_similarity");

  auto keyword = search("budget", mode(db::SearchMode::Keyword));
  for (const auto& h : keyword.hits) EXPECT_FALSE(h.contains("vector_similarity"));
}

TEST_F(HybridSearchTest, FallbackEmbedderVectorsFindTheSameText) {
  const auto embed = [](std::string_view text) { return embedding::fallback_embedding(text); };
  add_chunk("same", "quarterly revenue summary", "/docs/a.md", "2025-01-01 00:00:00",
            embedding::fallback_embedding("quarterly revenue summary"));
  add_chunk("other", "unrelated", "/docs/b.md", "2025-01-01 00:00:00", embedding::fallback_embedding("unrelated"));
  auto out = search("quarterly revenue summary", mode(db::SearchMode::Semantic), embed);
  // The number of hits is left open, because vectors of unrelated texts may also be close enough
  // to be returned. Only the identical text has to come first, with the full score.
  ASSERT_FALSE(out.hits.empty());
  EXPECT_EQ(out.hits[0]["chunk_id"], "same");
  EXPECT_EQ(out.hits[0]["relevance_score"], 100);
}

TEST_F(HybridSearchTest, SourceCodeRuleFiltersAndProvenance) {
  add_chunk("code", "budget = compute()", "/src/main.rs");
  add_chunk("doc", "budget notes", "/docs/budget.md");
  add_chunk("gen", "budget letter", "/docs/letter.md");
  ASSERT_TRUE(db::set_document_provenance(db_path_, "/docs/letter.md", "derived", "agent").has_value());

  auto plain = search("budget", mode(db::SearchMode::Keyword));
  // All three chunks contain "budget". The source file and the derived document are left out by
  // default, and the checks below bring each back through a filter.
  EXPECT_EQ(ids(plain.hits), std::vector<std::string>{"doc"});
  EXPECT_EQ(plain.hits[0]["provenance"], "source");

  auto args = [](Json j) { return db::parse_search_filters(j); };
  EXPECT_EQ(ids(search("budget", args({{"mode", "keyword"}, {"document_type", "source_code"}})).hits),
            std::vector<std::string>{"code"});
  // The file filter matches part of the path regardless of case, and naming a file this way also
  // lets source code through.
  auto by_file = search("budget", args({{"mode", "keyword"}, {"source_file", "MAIN"}})).hits;
  EXPECT_EQ(ids(by_file), std::vector<std::string>{"code"});
  auto with_derived = ids(search("budget", args({{"mode", "keyword"}, {"include_derived", true}})).hits);
  std::sort(with_derived.begin(), with_derived.end());
  EXPECT_EQ(with_derived, (std::vector<std::string>{"doc", "gen"}));
  // Asking for derived documents by provenance is enough; include_derived need not be set as well.
  auto only_derived = search("budget", args({{"mode", "keyword"}, {"provenance", "derived"}})).hits;
  EXPECT_EQ(ids(only_derived), std::vector<std::string>{"gen"});
  EXPECT_EQ(only_derived[0]["provenance"], "derived");

  auto none = search("letter", args({{"mode", "keyword"}})).hits;
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["filters_applied"], false);  // only include_derived excluded it
  auto filtered = search("budget", args({{"mode", "keyword"}, {"document_type", "pdf"}})).hits;
  EXPECT_EQ(filtered[0]["filters_applied"], true);
  EXPECT_EQ(filtered[0]["mode"], "keyword");
}

TEST_F(HybridSearchTest, HelpersMergeDropAndCap) {
  std::vector<Json> first = {Json{{"chunk_id", "a"}, {"search_type", "fts_bm25"}}, Json{{"chunk_id", "a"}}};
  std::vector<Json> second = {Json{{"chunk_id", "a"}, {"search_type", "vector_similarity"}}, Json{{"chunk_id", 5}},
                              Json{{"chunk_id", "b"}}, Json{{"chunk_id", "b"}}};
  // The first list is kept whole, including its own repeated "a". From the second, "a" is dropped
  // as already present, 5 because it is not a string, and the second "b" as a repeat.
  const auto merged = db::merge_search_results(first, second);
  EXPECT_EQ(util::dump_json(Json(merged)), R"([{"chunk_id":"a","search_type":"fts_bm25"},{"chunk_id":"a"},{"chunk_id":"b"}])");

  std::vector<Json> capped = {Json{{"source_file", "/a"}}, Json{{"source_file", "/a"}}, Json{{"source_file", "/a"}},
                              Json::object(), Json::object(), Json{{"source_file", ""}}};
  // Two of the three "/a" entries stay. The three entries with a missing or empty path share one
  // cap as if they were one file, so two of them stay, which makes four.
  EXPECT_EQ(db::cap_results_per_file(capped).size(), 4u);
}

}  // namespace

namespace {

// Without the model every text gets its hash stand-in, and any two stand-ins
// score about 0.77: the semantic side must then find only repeats of a text.
TEST_F(HybridSearchTest, StandInVectorsMatchOnlyExactRepeatsAndLeaveRankingToKeywords) {
  const auto stand_in = [](const std::string& text) { return embedding::fallback_embedding(text); };
  add_chunk("budget1", "Budget review for the garden budget", "/docs/a.md", "2025-01-01 10:00:00",
            stand_in("Budget review for the garden budget"));
  add_chunk("budget2", "A short budget note", "/docs/b.md", "2025-01-01 10:00:00", stand_in("A short budget note"));
  for (int i = 0; i < 20; ++i) {
    const std::string text = "unrelated recipe number " + std::to_string(i);
    add_chunk("other" + std::to_string(i), text, "/docs/other" + std::to_string(i) + ".md", "2025-01-01 10:00:00",
              stand_in(text));
  }
  const db::QueryEmbedder fallback = [](std::string_view text) {
    return db::QueryVector(embedding::fallback_embedding(text), true);
  };

  for (const auto m : {db::SearchMode::Hybrid, db::SearchMode::Semantic}) {
    SCOPED_TRACE(std::string(db::search_mode_text(m)));
    // Unrelated text finds nothing at all.
    const auto none = search("telescope", mode(m), fallback).hits;
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0].contains("message"));
    // A repeat of a chunk's text finds that chunk alone.
    const auto repeat = ids(search("unrelated recipe number 7", mode(m), fallback).hits);
    ASSERT_FALSE(repeat.empty());
    EXPECT_EQ(repeat.front(), "other7");
    // Hybrid mode may also return other recipes that share the words, so only the first place is
    // checked there. Semantic mode has no keyword stage and must return this chunk alone.
    if (m == db::SearchMode::Semantic) { EXPECT_EQ(repeat.size(), 1u); }
  }
  // Hybrid: the chunks that hold the word, ranked as the keywords alone rank them.
  const auto keyword_only = search("budget", mode(db::SearchMode::Keyword), fallback).hits;
  const auto hybrid = search("budget", mode(db::SearchMode::Hybrid), fallback).hits;
  EXPECT_EQ(ids(hybrid), ids(keyword_only));
  EXPECT_EQ(ids(hybrid), (std::vector<std::string>{"budget1", "budget2"}));
}

}  // namespace
