// The Facts page commands over a real database: review with edits, disputes,
// the facts file in the private folder and the check of a generated document.
#include <gtest/gtest.h>

#include "db/facts/fact_proposals.hpp"
#include "db/provenance/provenance.hpp"
#include "support/command_fixture.hpp"

namespace {

using test_support::Json;
namespace fs = std::filesystem;

class FactCommandsTest : public test_support::CommandsTest {
 protected:
  void SetUp() override { init_db_with_vault_root(); }
  // Proposes a fact straight through the store and returns its id. On failure it records the error
  // and returns an empty string, so the test runs on with an id that matches nothing.
  std::string propose(const std::string& statement, const Json& extra = Json::object()) {
    Json args = {{"domain", "career"}, {"kind", "role"}, {"statement", statement},
                 {"sources", Json::array({{{"file", "cv.md"}}})}};
    // Keys in extra replace the defaults whole; nested objects and arrays are not merged.
    args.update(extra);
    auto r = db::facts::propose_fact(db_path_, args, "agent-1", std::nullopt);
    EXPECT_TRUE(r);
    return r ? (*r)["fact"]["id"].get<std::string>() : "";
  }
};

TEST_F(FactCommandsTest, ConfirmTakesOnlyTheEditsThatWereSent) {
  const std::string id = propose("Engineer", {{"tags", {"a"}}, {"fields", {{"title", "Engineer"}}}});
  // A null statement counts as not sent, and fields is absent, so both keep their values. Changing
  // only the tags leaves the version at 1.
  Json r = ok("confirm_fact", {{"id", id}, {"statement", nullptr}, {"tags", {"b"}}});
  EXPECT_EQ(r["content_changed"], false);
  EXPECT_EQ(r["fact"]["version"], 1);
  EXPECT_EQ(r["fact"]["tags"], Json::array({"b"}));
  EXPECT_EQ(r["fact"]["fields"]["title"], "Engineer");
  // An empty string, unlike null, counts as sent and is refused.
  EXPECT_EQ(error("confirm_fact", {{"id", id}, {"statement", ""}}), "Query execution failed: 'statement' is required");
  EXPECT_EQ(error("confirm_fact", {{"id", id}, {"fields", Json::array()}}),
            "Query execution failed: 'fields' must be an object of structured values (dates, numbers, titles)");
  // An empty object is a valid edit of the fields, so the content changes and the version goes
  // from 1 to 2.
  EXPECT_EQ(ok("confirm_fact", {{"id", id}, {"fields", Json::object()}})["fact"]["version"], 2);
  // The id is trimmed before the lookup, as the quoted name in the message shows.
  EXPECT_EQ(error("reject_fact", {{"id", " nope "}}), "Query execution failed: no fact with id 'nope'");
}

TEST_F(FactCommandsTest, DisputesAreSettledByKeepingOneOrDismissing) {
  const std::string a = propose("Lead at Acme");
  const std::string b = propose("Lead at Initech", {{"conflicts_with", a}});
  // While b is in conflict with a, neither confirming nor any silent choice settles it; the error
  // points to the dispute commands.
  EXPECT_TRUE(error("confirm_fact", {{"id", a}}).ends_with("or mark it as not a conflict."));
  Json resolved = ok("resolve_fact_dispute", {{"keepId", a}});
  EXPECT_EQ(resolved["rejected_others"], 1);
  EXPECT_EQ(ok("dismiss_fact_dispute", {{"id", b}}), 2);
  // With no new category in the arguments there is nothing to move, which is an answer and not an
  // error.
  EXPECT_EQ(ok("recategorize_fact", {{"id", a}})["status"], "unchanged");
  EXPECT_EQ(ok("list_fact_domains"), Json::array({"career"}));
  EXPECT_TRUE(ok("delete_fact", {{"id", b}}).is_null());
  // Two facts were proposed and b was deleted; rejecting it earlier had not removed its row.
  EXPECT_EQ(ok("list_facts").size(), 1u);
}

TEST_F(FactCommandsTest, TheFactsFileLivesInThePrivateFolderAndImportsNeedTheirPreview) {
  EXPECT_EQ(error("facts_file_open"), "There is no facts file yet — export it first.");
  const Json written = ok("facts_file_export", {{"force", false}});
  EXPECT_EQ(written["status"], "written");
  const fs::path file = fs::path(written["path"].get<std::string>());
  EXPECT_EQ(file.parent_path().filename(), "VelmorantDrivePrivate");
  EXPECT_TRUE(ok("facts_file_open").is_null());
  EXPECT_EQ(opened_.back(), file.string());

  // The temporary stream closes at the end of this statement, so the new block is on disk before
  // the next command reads the file.
  std::ofstream(file, std::ios::app) << "\n```yaml\ndomain: career\nkind: skill\nstatement: Writes C++\n```\n";
  // Without force, an export does not overwrite edits that were made in the file by hand.
  EXPECT_EQ(ok("facts_file_export", {{"force", false}})["status"], "needs_import");
  const Json preview = ok("facts_file_preview");
  EXPECT_EQ(preview["summary"]["create"], 1);
  // The digest ties an import to its preview; one that does not match is refused before anything
  // is created.
  EXPECT_EQ(error("facts_file_apply", {{"digest", std::string(64, '0')}}),
            "Query execution failed: facts.md changed since you previewed it. Preview the import again.");
  const Json applied = ok("facts_file_apply", {{"digest", preview["digest"]}});
  EXPECT_EQ(applied["created"], 1);
  EXPECT_EQ(applied["refreshed_file"], true);
  // A fact imported from the file is confirmed at once, with no confirm_fact call.
  EXPECT_EQ(ok("list_facts")[0]["status"], "user_confirmed");
}

TEST_F(FactCommandsTest, GeneratedDocumentsAreCheckedAgainstEveryFact) {
  const std::string id = propose("Engineer at Acme");
  const fs::path doc = fs::path(vault_) / "letter.md";
  // The trailing marker names the fact the line rests on. That fact is only proposed, hence the
  // second issue below.
  test_support::write_file(doc, "I was an engineer at Acme for years <!-- facts: " + id + " -->\n");
  Json r = ok("check_generated_document", {{"filePath", doc.string()}});
  EXPECT_EQ(r["issues"][0]["type"], "not_flagged_derived");
  EXPECT_EQ(r["issues"][1]["type"], "unconfirmed_fact");
  ASSERT_TRUE(db::set_document_provenance(db_path_, doc.string(), "derived", "test"));
  EXPECT_EQ(ok("check_generated_document", {{"filePath", doc.string()}})["derived"], true);
  // These bytes are not valid UTF-8. The space also ends the hex escape, which would otherwise
  // swallow a following b.
  test_support::write_file(doc, std::string("\xff\xfe bad"));
  EXPECT_EQ(error("check_generated_document", {{"filePath", doc.string()}}),
            "that file is missing or not readable as text");
}

}  // namespace
