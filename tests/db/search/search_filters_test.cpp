/*
 * Checks how search arguments become filters, how a hit is tested against those filters, and how a
 * stored row becomes a hit object. Tool arguments go through the parser first, and the per-hit
 * cases feed its result straight to the matching test, so both are covered together. Hits are
 * built from a path and row fields, with the modification time read from a real temporary file.
 * That reading depends on a scope object, which either remembers times while it lives or leaves
 * them to be added afterwards.
 */
#include "db/search/search_filters.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "util/text.hpp"

#include "support/test_support.hpp"

namespace {

using util::Json;

// Parsing is lenient: a value that is unknown, blank or of the wrong JSON type counts as not given
// instead of raising an error. The mode parser itself reports such a value as nullopt, and the
// filter parser turns that into Hybrid.
TEST(SearchFilters, ParsingToolArguments) {
  EXPECT_EQ(db::parse_search_mode(" SEMANTIC "), db::SearchMode::Semantic);
  EXPECT_EQ(db::parse_search_mode("Vector"), std::nullopt);
  EXPECT_EQ(db::parse_search_mode(""), std::nullopt);
  for (const Json& mode : {Json("Vector"), Json(""), Json(3), Json(nullptr)}) {
    EXPECT_EQ(db::parse_search_filters(Json{{"mode", mode}}).mode, db::SearchMode::Hybrid) << mode.dump();
  }
  EXPECT_EQ(db::parse_search_filters(Json::object()).mode, db::SearchMode::Hybrid);

  // One call mixes good and bad values. Text is trimmed, document_type and provenance are
  // lowercased, and source_file keeps its case. The blank date and the numeric date become None,
  // and the string "true" does not switch include_derived on, which takes a JSON boolean.
  const auto f = db::parse_search_filters(Json{{"mode", "keyword"},
                                               {"document_type", "  PDF "},
                                               {"source_file", " Report "},
                                               {"date_from", "  "},
                                               {"date_to", 20250101},
                                               {"include_derived", "true"},
                                               {"provenance", "Derived"}});
  EXPECT_EQ(db::search_filters_debug_text(f),
            "SearchFilters { mode: Keyword, document_type: Some(\"pdf\"), source_file: Some(\"Report\"), date_from: "
            "None, date_to: None, include_derived: false, provenance: Some(\"derived\") }");
  // A value's quote, line break or control character never ends its log line.
  EXPECT_NE(db::search_filters_debug_text(db::parse_search_filters(Json{{"source_file", "a\"b\nc\001d"}}))
                .find("source_file: Some(\"a\\\"b\\nc\\u{1}d\")"),
            std::string::npos);
  EXPECT_EQ(db::parse_search_filters(Json{{"provenance", "both"}}).provenance, std::nullopt);
  EXPECT_TRUE(db::parse_search_filters(Json{{"include_derived", true}}).include_derived);
  EXPECT_EQ(db::parse_search_filters(Json::array()).document_type, std::nullopt);
}

TEST(SearchFilters, PerHitTests) {
  struct Case {
    Json hit;
    Json args;
    bool kept;
  };
  const Json pdf = {{"source_file", "/docs/annual report.pdf"}, {"document_type", "pdf"}};
  // A date_to without a time covers its whole day, so 23:59:59 on 31 March passes and midnight on
  // 1 April does not. Offsets are applied before comparing: 23:30 at +02:00 is 21:30 UTC, which is
  // before 22:00. An unreadable bound excludes no dated hit, but a hit with no readable date still
  // fails when a bound was given.
  const Case cases[] = {
      {pdf, {{"document_type", "PDF"}}, true},
      {Json::object(), {{"document_type", "unknown"}}, true},
      {Json::object(), {{"document_type", "pdf"}}, false},
      {pdf, {{"source_file", "REPORT"}}, true},
      {Json::object(), {{"source_file", "report"}}, false},
      {Json{{"source_file", "docs\\a"}}, {{"source_file", "docs/a"}}, false},
      {Json{{"date_modified", "2025-03-31T23:59:59+00:00"}}, {{"date_to", "2025-03-31"}}, true},
      {Json{{"date_modified", "2025-04-01T00:00:00+00:00"}}, {{"date_to", "2025-03-31"}}, false},
      {Json{{"created_at", "2025-03-31 12:00:01"}}, {{"date_to", "2025-03-31 12:00"}}, false},
      {Json{{"created_at", "2025-03-01 00:00:00"}}, {{"date_from", "2025-03-01"}}, true},
      {Json{{"date_modified", "2025-03-31T23:30:00+02:00"}}, {{"date_to", "2025-03-31 22:00"}}, true},
      // An unreadable date_modified falls back to created_at.
      {Json{{"date_modified", "soon"}, {"created_at", "2025-01-01 00:00:00"}}, {{"date_from", "2025-02-01"}}, false},
      {Json{{"created_at", "2025-01-01 00:00:00"}}, {{"date_from", "not a date"}}, true},
      {Json{{"created_at", "yesterday"}}, {{"date_from", "not a date"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::result_matches_filters(c.hit, db::parse_search_filters(c.args)), c.kept)
        << c.hit.dump() << " " << c.args.dump();
  }
}

TEST(SearchFilters, HitObjectsAndDocumentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Words in the file name win over the extension, so Email-export.csv is an email and not a
  // spreadsheet. The extension is compared without case, the last one counts (gz for
  // archive.tar.gz), and a name such as .bashrc has none.
  for (const Case& c : {Case{"/x/Email-export.csv", "email"}, Case{"/x/notes.MD", "text"}, Case{"/x/deck.ppt", "unknown"},
                        Case{"/x/archive.tar.gz", "unknown"}, Case{"/x/main.rs", "source_code"},
                        Case{"/x/.bashrc", "unknown"}, Case{"/x/My Resume.docx", "resume"},
                        Case{"/x/call transcript.txt", "transcript"}, Case{"/x/a.rtf", "rich_text"},
                        Case{"/x/b.pptx", "presentation"}, Case{"/x/c.docx", "document"},
                        Case{"/x/d.xlsx", "spreadsheet"}}) {
    EXPECT_EQ(db::document_type_for_path(c.path), c.type) << c.path;
  }

  test_support::TempDir dir;
  const std::string file = (dir / "a.md").string();
  test_support::write_all(file, "x");
  const Json hit = db::classify_document_type("c1", "text", file, "2025-01-01 00:00:00", "fts_bm25");
  std::vector<std::string> keys;
  for (auto it = hit.begin(); it != hit.end(); ++it) keys.push_back(it.key());
  // The keys are compared in iteration order, so this also fixes the order in which a client sees
  // the fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"chunk_id", "content", "source_file", "title", "document_type",
                                            "date_modified", "created_at", "search_type"}));
  EXPECT_EQ(hit["title"], "a.md");
  const Json gone = db::classify_document_type("c2", "t", file + ".gone", "x", "keyword_or");
  EXPECT_FALSE(gone.contains("date_modified"));
  // Without a source path, the fields that derive from it (title, document_type, date_modified)
  // are left out, not written as null.
  EXPECT_EQ(util::dump_json(db::classify_document_type("c3", "t", std::nullopt, "x", "vector_similarity")),
            R"({"chunk_id":"c3","content":"t","created_at":"x","search_type":"vector_similarity"})");

  // A giant chunk from an older index: the hit carries its first characters only, whole characters.
  std::string giant;
  // Each round adds three bytes, a two-byte character and a one-byte one, 30,000 in all. A limit
  // that falls inside the two-byte character has to back up one byte, which is why the size may be
  // a little below the limit.
  for (int i = 0; i < 10'000; ++i) giant += "\u00e9a";
  const Json capped = db::classify_document_type("c4", giant, std::nullopt, "x", "fts_bm25");
  const std::string content = capped["content"];
  EXPECT_GT(content.size(), db::kHitContentBytes - 3);
  EXPECT_LE(content.size(), db::kHitContentBytes);
  EXPECT_TRUE(util::is_valid_utf8(content));
  EXPECT_TRUE(giant.starts_with(content));
}

TEST(SearchFilters, FileTimesAreReadOncePerScopeAndLaterOnlyWhereAsked) {
  test_support::TempDir dir;
  const std::string file = (dir / "a.md").string();
  test_support::write_all(file, "x");
  auto set_time = [&](std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  // Goes through the hit builder, because the scope object's effect on file times shows in
  // date_modified. "none" stands for a missing time.
  auto time_of = [&] {
    return db::classify_document_type("c", "t", file, "x", "fts_bm25").value("date_modified", std::string("none"));
  };
  set_time(1'700'000'000);
  const std::string first = time_of();
  std::string within, after;
  {
    // The first reading in this scope is remembered for the path, so the change made below stays
    // unseen until the scope ends.
    const db::FileTimesOnce once;
    EXPECT_EQ(time_of(), first);
    set_time(1'700'000'100);
    within = time_of();
  }
  after = time_of();
  EXPECT_EQ(within, first);  // one search, one reading
  EXPECT_NE(after, first);   // the next search reads again

  std::vector<Json> hits;
  {
    // With true, hits built in this scope carry no modification time, even where the file exists.
    // add_file_times then fills it in for the hits that are kept.
    const db::FileTimesOnce later(true);
    hits.push_back(db::classify_document_type("c", "t", file, "x", "fts_bm25"));
    hits.push_back(db::classify_document_type("d", "t", (dir / "gone.md").string(), "x", "fts_bm25"));
    hits.push_back(db::classify_document_type("e", "t", std::nullopt, "x", "fts_bm25"));
  }
  EXPECT_FALSE(hits[0].contains("date_modified"));
  // The time goes in as the last key here, unlike in a hit built directly. A hit whose file is
  // gone, or that has no source, passes through without one.
  db::add_file_times(hits);
  EXPECT_EQ(hits[0]["date_modified"], after);
  EXPECT_EQ(std::prev(hits[0].end()).key(), "date_modified");
  EXPECT_FALSE(hits[1].contains("date_modified"));
  EXPECT_FALSE(hits[2].contains("date_modified"));
}

}  // namespace
