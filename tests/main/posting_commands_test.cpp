// The Applications page commands through the registry over a real database:
// saving as the desktop user, the update path, the single-posting view with
// its text, deletion and unlinking, and the texts of their refusals.
#include <gtest/gtest.h>

#include "db/postings/postings.hpp"
#include "support/command_fixture.hpp"

namespace {

using test_support::Json;

// Base of the tests below, which reach the database both through commands and directly through
// db_path_, and build document paths from vault_.
class PostingCommandsTest : public test_support::CommandsTest {
 protected:
  // GoogleTest calls this before each test on a new fixture object, so no test may count on
  // postings saved by another.
  void SetUp() override { init_db_with_vault_root(); }
};

TEST_F(PostingCommandsTest, SavesCreateAsTheDesktopUserOrUpdateByNonEmptyId) {
  // An empty id counts as no id, so this creates a posting. Its company, title and url are what
  // the duplicate cases below collide with.
  const Json created = ok("save_job_posting", {{"input", {{"id", ""}, {"company", "Acme"}, {"title", "Dev"},
                                                          {"url", "https://acme.io/jobs/1"}, {"notes", "ref"}}}});
  ASSERT_EQ(created["status"], "saved");
  EXPECT_EQ(created["posting"]["created_by"], "user (desktop app)");
  const std::string id = created["posting"]["id"];

  struct Case {
    Json input;
    std::string status;  // "" for a refusal
    std::string refusal;
  };
  // The cases run in order on one database. The first two match the saved posting by company and
  // title, then by url alone, both regardless of case. The third has the same company and title,
  // but its differing text makes it a new posting. A null input fails like an empty one, at the
  // first required field, and the numeric id 5 is ignored, so that case creates.
  const Case cases[] = {
      {{{"company", "ACME"}, {"title", "dev"}}, "duplicate", ""},
      {{{"company", "Other"}, {"title", "Ops"}, {"url", "HTTPS://ACME.IO/JOBS/1"}}, "duplicate", ""},
      {{{"company", "Acme"}, {"title", "Dev"}, {"text", "A different posting"}}, "saved", ""},
      {{{"id", id}, {"status", "applied"}}, "updated", ""},
      {{{"id", id}, {"title", ""}}, "", "Query execution failed: 'title' is required"},
      {{{"id", "job-none"}, {"status", "offer"}}, "", "Query execution failed: no job posting with id 'job-none'"},
      {nullptr, "", "Query execution failed: 'company' is required"},
      {{{"company", "Url"}, {"title", "Dev"}, {"url", "ftp://x"}}, "",
       "Query execution failed: 'url' must start with http:// or https://"},
      {{{"id", 5}, {"company", "Five"}, {"title", "Dev"}}, "saved", ""},
  };
  for (const auto& c : cases) {
    auto r = run("save_job_posting", {{"input", c.input}});
    if (c.status.empty()) {
      ASSERT_FALSE(r) << c.input.dump();
      EXPECT_EQ(r.error(), c.refusal);
    } else {
      ASSERT_TRUE(r) << c.input.dump() << ": " << r.error();
      EXPECT_EQ((*r)["status"], c.status) << c.input.dump();
    }
  }
  // Leaving out the input key altogether is refused as a bad argument, so this text lacks the
  // prefix that the refusals above carry.
  EXPECT_EQ(error("save_job_posting"),
            "invalid args `input` for command `save_job_posting`: command save_job_posting missing required key input");

  // The status change kept everything else and set applied_at once.
  const Json stored = ok("get_job_posting", {{"id", " " + id + " "}});
  EXPECT_EQ(stored["status"], "applied");
  EXPECT_EQ(stored["url"], "https://acme.io/jobs/1");
  EXPECT_EQ(stored["notes"], "ref");
  EXPECT_FALSE(stored["applied_at"].is_null());
  EXPECT_EQ(stored["text_is_untrusted"], true);
  // A field sent empty is cleared, so notes becomes null, while fields left out keep their values.
  // The move from applied to offer must not touch applied_at.
  ok("save_job_posting", {{"input", {{"id", id}, {"notes", ""}, {"status", "offer"}}}});
  const Json later = ok("get_job_posting", {{"id", id}});
  EXPECT_TRUE(later["notes"].is_null());
  EXPECT_EQ(later["applied_at"], stored["applied_at"]);
}

TEST_F(PostingCommandsTest, ListShowsTheNewestTwoHundredWithoutText) {
  // Makes 250 rows whose ids and times are padded to three digits, so that text order equals
  // number order and job-250 is the newest.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
       "INSERT INTO job_postings (id, company, title, posting_text, updated_at) "
       "SELECT printf('job-%03d', i), 'Co', 'Dev', 'text', printf('2025-01-01T00:00:%03d', i) FROM n");
  const Json list = ok("list_job_postings");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["id"], "job-250");
  // Two hundred rows counted down from 250 end at 250 - 199 = 51.
  EXPECT_EQ(list[199]["id"], "job-051");
  EXPECT_FALSE(list[0].contains("text"));
  EXPECT_EQ(list[0]["has_text"], true);
  EXPECT_EQ(ok("get_job_posting", {{"id", "job-051"}})["text"], "text");
}

TEST_F(PostingCommandsTest, DeleteAndUnlinkReportMissingThingsWithTheirTexts) {
  const std::string id =
      ok("save_job_posting", {{"input", {{"company", "Acme"}, {"title", "Dev"}}}})["posting"]["id"];
  const std::string doc = vault_ + "/letters/acme.md";
  test_support::write_file(doc, "Dear Acme");
  // Links through the database layer, with a text whose facts marker is the source of the
  // fact_refs checked below.
  ASSERT_TRUE(db::postings::link_document(db_path_, id, doc, "cover", "<!-- facts: fact-0a -->"));
  const Json linked = ok("get_job_posting", {{"id", id}})["documents"][0];
  EXPECT_EQ(linked["file"], doc);
  EXPECT_EQ(linked["fact_refs"], Json::array({"fact-0a"}));

  EXPECT_EQ(error("unlink_posting_document", {{"postingId", id}, {"filePath", vault_ + "/other.md"}}),
            "Query execution failed: that document is not linked to this posting");
  // The path is normalised before the comparison: /letters/./acme.md finds the link stored as
  // /letters/acme.md.
  EXPECT_TRUE(ok("unlink_posting_document", {{"postingId", id}, {"filePath", vault_ + "/letters/./acme.md"}}).is_null());
  EXPECT_EQ(ok("get_job_posting", {{"id", id}})["documents"], Json::array());
  EXPECT_TRUE(test_support::fs::exists(doc));  // only the link goes

  EXPECT_TRUE(ok("delete_job_posting", {{"id", id}}).is_null());
  // The message quotes the id as it was sent, trailing space included.
  EXPECT_EQ(error("get_job_posting", {{"id", id + " "}}), "no job posting with id '" + id + " '");
  EXPECT_EQ(error("delete_job_posting", {{"id", id}}), "Query execution failed: no job posting with id '" + id + "'");
  EXPECT_EQ(ok("list_job_postings"), Json::array());
}

}  // namespace
