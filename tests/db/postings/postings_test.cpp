// The job postings store over a real encrypted database: field rules, the
// duplicate test, status changes, deletion, document links and the listing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "db/schema.hpp"
#include "db/postings/postings.hpp"
#include "support/db_fixture.hpp"

namespace {

using util::Json;
namespace postings = db::postings;

// The wrappers report an unexpected failure through EXPECT and then return an empty value, so a
// broken call is recorded where it happens and the test can still go on.
class PostingsTest : public test_support::DbTest {
 protected:
  // Some tests count the rows of whole tables, so they rely on starting with none.
  void SetUp() override { ASSERT_TRUE(db::init_schema(db_path_).has_value()); }

  // Returns the whole reply, with its status beside the posting. A duplicate also passes the
  // EXPECT here; callers tell it apart by the status.
  Json create(const Json& input, std::string_view creator = "agent-x") {
    auto r = postings::create_job_posting(db_path_, input, creator);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? *r : Json();
  }
  // For a duplicate this is the id of the posting already stored, not of a new one.
  std::string create_id(const Json& input) { return create(input)["posting"]["id"].get<std::string>(); }
  Json update(const std::string& id, const Json& input) {
    auto r = postings::update_job_posting(db_path_, id, input);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? (*r)["posting"] : Json();
  }
  // Expects a refusal and gives back its text. On an unexpected success it returns early, because
  // a result that holds a value has no error to read.
  std::string refusal(const db::DbResult<Json>& r) {
    EXPECT_FALSE(r);
    if (r) return "";
    EXPECT_EQ(r.error().kind, db::DbError::Kind::Query);
    return r.error().detail;
  }
  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when no posting has the id. Only the outer one is checked, so a missing posting comes back as
  // an empty Json without a failure.
  Json get(const std::string& id, postings::WithText with_text = postings::WithText::No) {
    auto conn = open();
    auto r = postings::get_job_posting(conn, id, with_text);
    EXPECT_TRUE(r);
    return r && *r ? **r : Json();
  }
  int count(const std::string& table) { return std::stoi(scalar("SELECT COUNT(*) FROM " + table)); }
  // Keeps the order of the page, so comparing the vectors also checks the sorting.
  std::vector<std::string> companies(const postings::PostingPage& page) {
    std::vector<std::string> out;
    for (const auto& p : page.postings) out.push_back(p["company"]);
    return out;
  }
};

// n counts pieces, not bytes: 200 times 'é' is 400 bytes in UTF-8.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(PostingsTest, FieldRulesRefuseWithTheirTextsAndWriteNothing) {
  const std::string statuses = "'status' must be one of: saved, applied, interviewing, offer, rejected, withdrawn";
  struct Case {
    Json input;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{{"company", repeat("é", 200)}, {"title", "Dev"}}, ""},
      {{{"company", repeat("a", 201)}, {"title", "Dev"}}, "'company' must be at most 200 characters"},
      {{{"company", " Acme "}, {"title", 7}}, "'title' is required"},
      {{{"company", "Acme"}, {"title", nullptr}}, "'title' is required"},
      {{{"company", "Acme"}, {"title", "   "}}, "'title' is required"},
      {{{"title", "Dev"}}, "'company' is required"},
      {{{"company", "A"}, {"title", "D"}, {"url", "HTTPS://Example.com/Job"}}, ""},
      {{{"company", "B"}, {"title", "D"}, {"url", "ftp://example.com"}}, "'url' must start with http:// or https://"},
      {{{"company", "B"}, {"title", "D"}, {"url", "example.com"}}, "'url' must start with http:// or https://"},
      {{{"company", "B"}, {"title", "D"}, {"url", "https://" + repeat("x", 993)}},
       "'url' must be at most 1000 characters"},
      {{{"company", "B"}, {"title", "D"}, {"text", repeat("t", 60001)}}, "'text' must be at most 60000 characters"},
      {{{"company", "B"}, {"title", "D"}, {"notes", repeat("n", 5001)}}, "'notes' must be at most 5000 characters"},
      {{{"company", "B"}, {"title", "D"}, {"status", "pending"}}, statuses},
      // The first refusal in field order wins.
      {{{"company", ""}, {"title", "D"}, {"status", "pending"}}, "'company' is required"},
  };
  // Number of accepted cases so far. Comparing it with the row count after each case shows at once
  // if a refused input was stored.
  int stored = 0;
  for (const auto& c : cases) {
    auto r = postings::create_job_posting(db_path_, c.input, "agent");
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.input.dump() << ": " << r.error().detail;
      ++stored;
    } else {
      EXPECT_EQ(refusal(r), c.refusal) << c.input.dump();
    }
    EXPECT_EQ(count("job_postings"), stored) << c.input.dump();
  }
  // The address keeps its own letter case; the company is trimmed.
  EXPECT_EQ(scalar("SELECT url FROM job_postings WHERE company = 'A'"), "HTTPS://Example.com/Job");
}

TEST_F(PostingsTest, CreatesWithStatusCreatorAndTimes) {
  // The unknown key is ignored and not refused, and a missing status becomes 'saved'.
  const Json plain = create({{"company", " Acme "}, {"title", "Dev"}, {"note_to_ignore", 1}});
  EXPECT_EQ(plain["status"], "saved");
  const Json& p = plain["posting"];
  // 4 characters of 'job-' and 36 that follow.
  EXPECT_EQ(p["id"].get<std::string>().size(), 40u);
  EXPECT_TRUE(p["id"].get<std::string>().starts_with("job-"));
  EXPECT_EQ(p["company"], "Acme");
  EXPECT_EQ(p["status"], "saved");
  EXPECT_EQ(p["created_by"], "agent-x");
  EXPECT_TRUE(p["applied_at"].is_null());
  // Both columns take the same time at creation, so a posting that was never changed can be
  // recognised by their equality.
  EXPECT_EQ(p["created_at"], p["updated_at"]);
  EXPECT_TRUE(p["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_FALSE(p.contains("text"));

  // The status is trimmed and lowered before it is checked. A posting created as applied gets
  // applied_at at once, equal to its creation time.
  const Json applied = create({{"company", "Initech"}, {"title", "Dev"}, {"status", "  Applied "}})["posting"];
  EXPECT_EQ(applied["status"], "applied");
  EXPECT_EQ(applied["applied_at"], applied["created_at"]);

  // The text keys are present even when nothing is stored: the length is 0, the text is null, and
  // the flag is still true.
  const Json with_text = get(p["id"], postings::WithText::Yes);
  EXPECT_EQ(with_text["has_text"], false);
  EXPECT_EQ(with_text["text_chars"], 0);
  EXPECT_TRUE(with_text["text"].is_null());
  EXPECT_EQ(with_text["text_is_untrusted"], true);
  // The text is trimmed before it is stored and counted in characters: 'Größe' has 5 of them but 7
  // bytes.
  const std::string id = create_id({{"company", "Umlaut"}, {"title", "Dev"}, {"text", " Größe "}});
  EXPECT_EQ(get(id)["text_chars"], 5);
  EXPECT_EQ(get(id, postings::WithText::Yes)["text"], "Größe");
}

TEST_F(PostingsTest, DuplicatesAreFoundByAddressOrByCompanyTitleAndText) {
  struct Case {
    const char* what;
    Json stored;
    Json fresh;
    bool duplicate;
  };
  // An equal address is enough for a duplicate, even with another company and title. Otherwise
  // company, title and text must all agree, with runs of white space and ASCII case ignored, so
  // 'Build\n  things' equals 'build THINGS'. 'É' and 'é' count as different letters because only
  // ASCII is folded.
  const Case cases[] = {
      {"same company and title in other case, no text", {{"company", "Acme"}, {"title", "Dev"}},
       {{"company", "ACME"}, {"title", "dev"}}, true},
      {"different text", {{"company", "Acme"}, {"title", "Dev"}, {"text", "Build things"}},
       {{"company", "Acme"}, {"title", "Dev"}, {"text", "Break things"}}, false},
      {"text differs only in white space and case", {{"company", "Acme"}, {"title", "Dev"}, {"text", "Build\n  things"}},
       {{"company", "Acme"}, {"title", "Dev"}, {"text", "build THINGS"}}, true},
      {"addresses differ only in case", {{"company", "Acme"}, {"title", "Dev"}, {"url", "https://x.io/Jobs/1"}},
       {{"company", "Other"}, {"title", "Ops"}, {"url", "HTTPS://X.IO/jobs/1"}}, true},
      {"addresses differ", {{"company", "Acme"}, {"title", "Dev"}, {"url", "https://x.io/1"}, {"text", "a"}},
       {{"company", "Acme"}, {"title", "Dev"}, {"url", "https://x.io/2"}}, false},
      {"company differs in a non-ASCII letter's case", {{"company", "Émile"}, {"title", "Dev"}},
       {{"company", "émile"}, {"title", "Dev"}}, false},
  };
  for (const auto& c : cases) {
    // Several cases use the same company and title, so a row left from an earlier case could make
    // the next one a duplicate.
    exec("DELETE FROM job_postings");
    const std::string first = create_id(c.stored);
    const Json second = create(c.fresh);
    EXPECT_EQ(second["status"], c.duplicate ? "duplicate" : "saved") << c.what;
    if (c.duplicate) {
      EXPECT_EQ(second["message"], "This posting is already saved; nothing was created.");
      // The reply to a duplicate carries the stored posting, so the caller gets a usable id
      // although nothing was created.
      EXPECT_EQ(second["posting"]["id"], first) << c.what;
    }
    EXPECT_EQ(count("job_postings"), c.duplicate ? 1 : 2) << c.what;
  }
}

TEST_F(PostingsTest, AppliedAtIsSetOnceByTheFirstMoveToApplied) {
  const std::string id = create_id({{"company", "Acme"}, {"title", "Dev"}});
  struct Step {
    Json input;
    const char* status;
    bool applied_set;
  };
  // The steps build on each other and must stay in this order. The move to 'interviewing' comes
  // first, to show that it leaves applied_at empty. Leaving 'applied' for 'offer' keeps the time,
  // and coming back does not renew it. The last two inputs, a blank and a number, leave the status
  // as it is.
  const Step steps[] = {
      {{{"status", "interviewing"}}, "interviewing", false},
      {{{"status", "APPLIED"}}, "applied", true},
      {{{"status", "offer"}}, "offer", true},
      {{{"status", "applied"}}, "applied", true},
      {{{"status", "  "}}, "applied", true},
      {{{"status", 3}}, "applied", true},
  };
  // Holds the time seen at the first step that has one; the later steps must show the same value.
  std::optional<std::string> first_applied;
  for (const auto& s : steps) {
    const Json p = update(id, s.input);
    EXPECT_EQ(p["status"], s.status) << s.input.dump();
    ASSERT_EQ(!p["applied_at"].is_null(), s.applied_set) << s.input.dump();
    if (!s.applied_set) continue;
    if (!first_applied) first_applied = p["applied_at"];
    EXPECT_EQ(p["applied_at"], *first_applied) << s.input.dump();
  }
  // An unknown word is refused, unlike the blank and the number above, which are passed over.
  EXPECT_EQ(refusal(postings::update_job_posting(db_path_, id, {{"status", "pending"}})),
            "'status' must be one of: saved, applied, interviewing, offer, rejected, withdrawn");
}

TEST_F(PostingsTest, UpdatesReplacePresentKeysAndKeepTheRest) {
  const std::string id = create_id({{"company", "Acme"}, {"title", "Dev"}, {"url", "https://a.io"}, {"notes", "ref"},
                                    {"text", "Build"}});
  // A marker that no real timestamp equals, so a change of updated_at can be seen without waiting
  // for the clock to move.
  exec("UPDATE job_postings SET updated_at = 'then'");
  // An empty update still renews updated_at and leaves the fields alone. The spaces round the id
  // are trimmed.
  const Json same = update(" " + id + " ", Json::object());
  EXPECT_NE(same["updated_at"], "then");
  EXPECT_EQ(same["notes"], "ref");
  EXPECT_EQ(same["url"], "https://a.io");
  EXPECT_EQ(same["has_text"], true);
  EXPECT_EQ(same["created_by"], "agent-x");

  // For an optional field, a present key with null, a blank or a value that is not text clears it.
  // That differs from status, where a blank keeps the old value.
  const Json cleared = update(id, {{"notes", nullptr}, {"url", "  "}, {"text", 12}, {"title", " Lead "}});
  EXPECT_TRUE(cleared["notes"].is_null());
  EXPECT_TRUE(cleared["url"].is_null());
  EXPECT_EQ(cleared["has_text"], false);
  EXPECT_EQ(cleared["title"], "Lead");
  EXPECT_EQ(cleared["created_at"], same["created_at"]);

  EXPECT_EQ(refusal(postings::update_job_posting(db_path_, id, {{"company", ""}})), "'company' is required");
  EXPECT_EQ(refusal(postings::update_job_posting(db_path_, id, {{"url", "mailto:x"}})),
            "'url' must start with http:// or https://");
  // The refused updates above must not have written anything.
  EXPECT_EQ(get(id)["company"], "Acme");
  // A missing posting is reported before any field rule.
  EXPECT_EQ(refusal(postings::update_job_posting(db_path_, " job-none ", {{"status", "pending"}})),
            "no job posting with id 'job-none'");
  // The id is trimmed before the lookup and appears trimmed in the message, so three spaces become
  // an empty id.
  EXPECT_EQ(refusal(postings::update_job_posting(db_path_, "   ", Json::object())), "no job posting with id ''");
}

TEST_F(PostingsTest, DeletionLeavesATombstoneAndDeleteAllKeepsThem) {
  const std::string a = create_id({{"company", "Acme"}, {"title", "Dev"}});
  const std::string b = create_id({{"company", "Initech"}, {"title", "Dev"}});
  exec("INSERT INTO posting_documents (posting_id, file_path) VALUES ('" + a + "', '/v/cv.md')");
  // An old tombstone for the same id is already there, so the deletion has to replace its time;
  // the checks below expect one row, and not 'long ago'.
  exec("INSERT INTO posting_tombstones (posting_id, deleted_at) VALUES ('" + a + "', 'long ago')");
  // A link whose posting does not exist, used to see whether a refused deletion still clears it.
  exec("INSERT INTO posting_documents (posting_id, file_path) VALUES ('job-gone', '/v/old.md')");

  struct Case {
    std::string id;
    std::string refusal;
  };
  // The order matters: the first case deletes the posting, so the same id is refused in the
  // second. The third id never had a posting and is refused in the same words.
  const Case cases[] = {
      {" " + a + " ", ""},
      {a, "no job posting with id '" + a + "'"},
      {"job-gone", "no job posting with id 'job-gone'"},
  };
  for (const auto& c : cases) {
    auto r = postings::delete_job_posting(db_path_, c.id);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().detail, c.refusal);
    }
  }
  EXPECT_EQ(count("job_postings"), 1);
  EXPECT_EQ(count("posting_documents"), 0);  // also the rows of an id no posting has
  EXPECT_NE(scalar("SELECT deleted_at FROM posting_tombstones WHERE posting_id = '" + a + "'"), "long ago");
  EXPECT_EQ(count("posting_tombstones"), 1);

  exec("INSERT INTO posting_documents (posting_id, file_path) VALUES ('" + b + "', '/v/cv.md')");
  auto conn = open();
  // Takes an open connection instead of a path. The second posting goes without a tombstone of its
  // own: the count stays at 1, from the earlier single deletion.
  ASSERT_TRUE(postings::delete_all(conn));
  EXPECT_EQ(count("job_postings"), 0);
  EXPECT_EQ(count("posting_documents"), 0);
  EXPECT_EQ(count("posting_tombstones"), 1);
}

TEST_F(PostingsTest, LinksRecordTheFactsCitedInMarkersOnly) {
  const std::string id = create_id({{"company", "Acme"}, {"title", "Dev"}});
  struct Case {
    const char* what;
    std::string text;
    Json refs;
  };
  // Only ids inside a closed comment that opens with 'fact:' or 'facts:' count; the word without
  // its colon is not a marker. Ids are lowered, duplicates are dropped, and a plain id comes
  // before its versioned form even when the text has them the other way round. 'v007' is stored as
  // 'v7'. A version of twenty nines does not fit into 64 bits, so the version is dropped and the
  // id kept.
  const Case cases[] = {
      {"no markers", "Dear Acme, I am fact-00ab.", Json::array()},
      {"same fact twice, once in capitals", "<!-- facts: fact-ab12 --> x <!--FACT: FACT-AB12-->", {"fact-ab12"}},
      {"version with leading zeros", "<!-- fact: fact-ab12@v007 -->", {"fact-ab12@v7"}},
      {"one marker over several lines, unversioned before versioned",
       "<!-- facts:\n fact-ab12@v2,\n fact-ab12\n fact-cd34 -->", {"fact-ab12", "fact-ab12@v2", "fact-cd34"}},
      {"unterminated marker cites nothing", "text <!-- facts: fact-ab12", Json::array()},
      {"comment that is no marker", "<!-- note fact-ab12 --> <!-- facts fact-cd34 -->", Json::array()},
      {"version too large keeps the id", "<!-- facts: fact-ab12@v99999999999999999999 -->", {"fact-ab12"}},
  };
  for (const auto& c : cases) {
    // The path is made canonical first, '/v/letters/../cv.md' becoming '/v/cv.md'. The cases
    // therefore link the same document again and again, and each replaces the citations of the one
    // before.
    auto r = postings::link_document(db_path_, " " + id + " ", "/v/letters/../cv.md", std::nullopt, c.text);
    ASSERT_TRUE(r) << c.what << ": " << r.error().detail;
    EXPECT_EQ((*r)["status"], "linked");
    EXPECT_EQ((*r)["posting_id"], id);
    EXPECT_EQ((*r)["file"], "/v/cv.md");
    EXPECT_EQ((*r)["fact_refs"], c.refs) << c.what;
    EXPECT_EQ((*r)["facts_cited"], c.refs.size()) << c.what;
    // The query needs no WHERE because repeated linking keeps a single row; the count after the
    // loop confirms it.
    EXPECT_EQ(scalar("SELECT fact_refs FROM posting_documents"), c.refs.dump()) << c.what;
  }
  EXPECT_EQ(count("posting_documents"), 1);
  EXPECT_EQ(refusal(postings::link_document(db_path_, "job-none", "/v/cv.md", std::nullopt, "")),
            "no job posting with id 'job-none'");
}

TEST_F(PostingsTest, LinkingAgainKeepsTheFirstValidTypeAndUnlinkMovesTheChangeTime) {
  const std::string id = create_id({{"company", "Acme"}, {"title", "Dev"}});
  struct Step {
    std::optional<std::string> given;
    Json stored;
  };
  // A given type is trimmed and lowered. None at all, one with a space in it or one of 41 letters
  // leaves the stored type alone, and linking still succeeds. A later valid type does replace it,
  // as 'CV' does in the last step.
  const Step steps[] = {
      {"  Cover_Letter ", "cover_letter"},
      {std::nullopt, "cover_letter"},
      {"two words", "cover_letter"},
      {std::string(41, 'a'), "cover_letter"},
      {"CV", "cv"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(postings::link_document(db_path_, id, "/v/doc.md", s.given, ""));
    EXPECT_EQ(get(id)["documents"][0]["document_type"], s.stored) << s.given.value_or("<none>");
  }
  ASSERT_TRUE(postings::link_document(db_path_, id, "/v/a.md", std::nullopt, ""));
  const Json docs = get(id)["documents"];
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1]["file"], "/v/a.md");  // the newest link comes last
  EXPECT_TRUE(docs[1]["document_type"].is_null());
  // Linking counts as a change of the posting and gives it the same time as the new link.
  EXPECT_EQ(get(id)["updated_at"], docs[1]["linked_at"]);

  exec("UPDATE job_postings SET updated_at = 'then'");
  // A refused unlink must leave the change time alone, so the marker set above has to survive it.
  auto missing = postings::unlink_document(db_path_, id, "/v/other.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail, "that document is not linked to this posting");
  EXPECT_EQ(get(id)["updated_at"], "then");
  // Unlinking treats its arguments as linking does: the id is trimmed, and '/v/x/../doc.md/'
  // resolves to '/v/doc.md'.
  ASSERT_TRUE(postings::unlink_document(db_path_, " " + id, "/v/x/../doc.md/"));
  EXPECT_NE(get(id)["updated_at"], "then");
  EXPECT_EQ(get(id)["documents"].size(), 1u);

  // A citation list that is not JSON reads as no citations.
  exec("UPDATE posting_documents SET fact_refs = '[broken'");
  EXPECT_EQ(get(id)["documents"][0]["fact_refs"], Json::array());
}

TEST_F(PostingsTest, ListingFiltersPagesAndClampsItsLimits) {
  const struct {
    const char* company;
    const char* title;
    const char* status;
    const char* notes;
    const char* updated_at;
  } rows[] = {
      {"Acme", "Platform Dev", "interviewing", "referred by ANA", "2025-01-03"},
      {"Initech", "Ops", "saved", nullptr, "2025-01-02"},
      {"Globex", "Dev", "interviewing", nullptr, "2025-01-02"},
      {"Hooli", "Lead", "offer", "remote", "2025-01-01"},
  };
  for (const auto& r : rows) {
    // Creation sets its own id and time, so the rows are first made through the store and then
    // given fixed values by SQL. Globex and Initech share a date, and 'job-Globex' sorts before
    // 'job-Initech', which makes the order at the tie predictable.
    Json input = {{"company", r.company}, {"title", r.title}, {"status", r.status}};
    // A null char pointer cannot be turned into a JSON string, so the key is left out when there
    // are no notes.
    if (r.notes) input["notes"] = r.notes;
    const std::string id = create_id(input);
    // Id and time change in one statement, because the generated id no longer finds the row once
    // it is replaced.
    exec("UPDATE job_postings SET updated_at = '" + std::string(r.updated_at) + "', id = '" +
         std::string("job-") + r.company + "' WHERE id = '" + id + "'");
  }
  using Strings = std::vector<std::string>;
  struct Case {
    std::optional<std::string> query, status;
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    Strings page;
    std::uint64_t total;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // The total counts the matches before paging, so it stays 4 even for a page past the end. A
  // blank query or status means no filter, and when both are given both must match. The query
  // ignores case and also looks into the notes, where 'ana' finds 'ANA'. A limit of 0 still gives
  // one row, and the largest 64-bit limit and offset must give an empty page instead of an error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 0, {"Acme", "Globex", "Initech", "Hooli"}, 4},  // ties by id
      {std::nullopt, " Interviewing ", std::nullopt, 0, {"Acme", "Globex"}, 2},
      {"   ", "", std::nullopt, 0, {"Acme", "Globex", "Initech", "Hooli"}, 4},
      {"ana", std::nullopt, std::nullopt, 0, {"Acme"}, 1},
      {"me platf", std::nullopt, std::nullopt, 0, {"Acme"}, 1},  // across the joint of company and title
      {"REMOTE", "offer", std::nullopt, 0, {"Hooli"}, 1},
      {std::nullopt, std::nullopt, 0, 1, {"Globex"}, 4},
      {std::nullopt, std::nullopt, 1000, 2, {"Initech", "Hooli"}, 4},
      {std::nullopt, std::nullopt, 2, 9, {}, 4},
      {std::nullopt, std::nullopt, huge, huge, {}, 4},
  };
  for (const auto& c : cases) {
    auto page = postings::list_job_postings(db_path_, c.query, c.status, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().detail;
    EXPECT_EQ(companies(*page), c.page) << c.query.value_or("-") << " " << c.status.value_or("-");
    EXPECT_EQ(page->total, c.total);
  }
  // An unknown status is an error and not an empty page, so a misspelt filter cannot pass for a
  // search without results.
  auto refused = postings::list_job_postings(db_path_, std::nullopt, "pending", std::nullopt, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail,
            "'status' must be one of: saved, applied, interviewing, offer, rejected, withdrawn");
  // Without a limit a page holds 50 postings; a given limit is held between 1 and 200, so 0
  // becomes 1 and 500 becomes 200.
  EXPECT_EQ(postings::effective_page_size(std::nullopt), 50u);
  EXPECT_EQ(postings::effective_page_size(0), 1u);
  EXPECT_EQ(postings::effective_page_size(500), 200u);
}

}  // namespace
