// The fact check of generated documents, over a fixed lookup, and the claim
// verification over a real database with agent grants.
#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "db/facts/fact_check.hpp"
#include "db/facts/fact_proposals.hpp"
#include "db/facts/fact_review.hpp"
#include "db/facts/fact_verification.hpp"
#include "support/db_fixture.hpp"

namespace {

namespace check = db::fact_check;
using util::Json;

const std::string kRole = "fact-0000000a-0000-4000-8000-000000000001";
const std::string kSize = "fact-0000000a-0000-4000-8000-000000000002";
const std::string kShip = "fact-0000000a-0000-4000-8000-000000000003";
const std::string kPending = "fact-0000000a-0000-4000-8000-000000000004";
const std::string kRevenue = "fact-0000000a-0000-4000-8000-000000000005";

// An unknown id gives nullopt, which the check reports as missing_fact. The last two values of a
// fact are its current version and its disputed flag: kRole at 4 makes "@v4" current and "@v3"
// stale, and a line citing kSize reports disputed_fact ahead of its other issues.
std::optional<check::CheckedFact> lookup(const std::string& id) {
  // The employer has a full stop that "ACME corp" lacks, and the two still match; "Acme
  // Corporation" does not. The title is what "Senior Engineer" inflates, unless the plain title
  // also stands in the line.
  if (id == kRole) return check::CheckedFact{kRole, "user_confirmed", "Engineer at Acme",
                                             {{"employer", "Acme Corp."}, {"title", "Engineer"}}, "role", 4, false};
  // These are the figures a citing line may use: 12 is an unsupported_number, and "March 2020" an
  // unsupported_date because the year is backed but the month is not.
  if (id == kSize) return check::CheckedFact{kSize, "user_confirmed", "Team of 10, joined in 2020", {}, "metric", 1, true};
  if (id == kShip) return check::CheckedFact{kShip, "user_confirmed", "Shipped March 2024", {}, "milestone", 1, false};
  if (id == kPending) return check::CheckedFact{kPending, "inferred", "Speaks Go", {}, "skill", 1, false};
  // The amount is a JSON number, not text, and still has to back "1,200" with its thousands comma.
  if (id == kRevenue) return check::CheckedFact{kRevenue, "user_confirmed", "Revenue grew", {{"amount", 1200}}, "metric", 1, false};
  return std::nullopt;
}

std::string marker(const std::string& ref) { return " <!-- facts: " + ref + " -->"; }

// The "type" of every issue, in order.
std::vector<std::string> types(const Json& result) {
  std::vector<std::string> out;
  for (const auto& issue : result["issues"]) out.push_back(issue["type"]);
  return out;
}

TEST(FactCheck, LinesAreJudgedByTheirCitations) {
  // Among the unmarked lines, the six-word sentence is flagged, the three words after a bullet are
  // not, and a heading passes until it holds years. A marker on a line of its own covers the text
  // above it, even across a blank line, and not the text below.
  const struct {
    std::string document;
    std::vector<std::string> issues;
  } cases[] = {
      {"", {}},
      {"Managed a team of ten people", {"uncited_claim"}},
      {"- Led five engineers", {}},
      {"## Acme Corp", {}},
      {"## Acme Corp 2019 to 2021", {"uncited_claim"}},
      {"Jane Doe, jane@example.com, Berlin" + std::string(" <!-- FACT: N/A -->"), {}},
      {"Engineer at ACME corp" + marker(kRole + "@v4"), {}},
      {"Engineer at Acme Corporation" + marker(kRole), {"field_not_verbatim"}},
      {"Senior Engineer at Acme Corp" + marker(kRole), {"title_inflation"}},
      {"Senior Engineer, later Engineer at Acme Corp" + marker(kRole), {}},
      {"Engineer at Acme Corp" + marker("FACT-0000000A-0000-4000-8000-000000000001@V3"), {"stale_citation"}},
      {"Managed 12 people" + marker(kSize), {"disputed_fact", "unsupported_number"}},
      {"Joined in March 2020" + marker(kSize), {"disputed_fact", "unsupported_date"}},
      {"On March 5th, 2024 we shipped" + marker(kShip), {}},
      {"Grew revenue by 1,200 dollars" + marker(kRevenue), {}},
      {"Knows Go well enough" + marker(kPending), {"unconfirmed_fact"}},
      {"Built things that nobody saw" + marker("fact-dead"), {"missing_fact"}},
      {"Engineer at Acme Corp\n\n<!-- facts: " + kRole + " -->", {}},
      {"<!-- facts: " + kRole + " -->\nShipped a product in the spring", {"uncited_claim"}},
  };
  for (const auto& c : cases) {
    const Json r = check::check_document_against_facts(c.document, lookup);
    EXPECT_EQ(types(r), c.issues) << c.document;
    EXPECT_EQ(r["ok"], c.issues.empty()) << c.document;
  }
}

TEST(FactCheck, ResultNamesVersionsAndCutsLongLines) {
  const std::string long_line = std::string(170, 'x') + " and more words here";
  // The last line cites a version of twenty digits, more than 64 bits can hold. That line gives no
  // issue, and facts keeps a single entry for kRole, with version 3 from the first line.
  const Json r = check::check_document_against_facts(
      "Engineer at Acme Corp" + marker(kRole + "@v3") + "\n" + long_line + "\nEngineer at Acme Corp" +
          marker(kRole + "@v99999999999999999999"),
      lookup);
  ASSERT_EQ(r["issues"].size(), 2u);
  const Json& stale = r["issues"][0];
  EXPECT_EQ(stale["fact_ref"], kRole + "@v3");
  EXPECT_EQ(stale["message"], "Cited " + kRole + "@v3 but the fact is now at v4 — its wording or values were edited "
                              "since this was written. Re-check this line against the current fact: Engineer at Acme");
  EXPECT_EQ(r["issues"][1]["text"], std::string(160, 'x') + "…");
  EXPECT_EQ(r["facts"], Json::parse(R"([{"id":")" + kRole +
                                    R"(","status":"user_confirmed","cited_version":3,"current_version":4,"stale":true}])"));
  EXPECT_EQ(r["summary"]["warnings"], 2);
  EXPECT_EQ(check::cited_fact_refs("<!-- facts: " + kRole + "@v3, " + kShip + " -->"),
            (std::set<std::string>{kRole + "@v3", kShip}));
  EXPECT_TRUE(check::contains_fact_marker("x <!--fact:none-->"));
  // The space at each end lets a plain substring search match whole words: " acme corp " is not
  // found in " acme corporation ".
  EXPECT_EQ(check::normalize_for_match("Sr. Software-Engineer, ACME"), " sr software engineer acme ");
}

class FactVerificationTest : public test_support::DbTest {
 protected:
  void SetUp() override { ASSERT_TRUE(db::init_schema(db_path_)); }
};

TEST_F(FactVerificationTest, ReadersSeeOnlyTheirDomainsAndUnflaggedDocumentsAreWarned) {
  auto proposed = db::facts::propose_fact(
      db_path_, {{"domain", "career"}, {"kind", "role"}, {"statement", "Engineer"}, {"sources", {{{"file", "cv.md"}}}}},
      "a", std::nullopt);
  ASSERT_TRUE(proposed);
  const std::string id = (*proposed)["fact"]["id"];
  ASSERT_TRUE(db::facts::confirm_fact(db_path_, id, nullptr, db::facts::kActorDesktop));
  const std::string doc = "Worked as an engineer for years <!-- facts: " + id + ", fact-abc -->";

  // The flag tells whether the document is marked as derived; the last argument holds the reader's
  // domains. An empty list grants nothing, so the stored fact is inaccessible_fact, kept apart
  // from the id that does not exist. The nullopt below sets no limit.
  auto agent = db::facts::verify_document_claims(db_path_, doc, true, std::vector<std::string>{});
  ASSERT_TRUE(agent);
  EXPECT_EQ(types(*agent), (std::vector<std::string>{"inaccessible_fact", "missing_fact"}));
  auto user = db::facts::verify_document_claims(db_path_, doc, false, std::nullopt);
  EXPECT_EQ(types(*user), (std::vector<std::string>{"not_flagged_derived", "missing_fact"}));
  EXPECT_EQ((*user)["summary"]["warnings"], 1);
  auto empty = db::facts::verify_document_claims(db_path_, "", true, std::vector<std::string>{"*"});
  EXPECT_EQ((*empty)["ok"], true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "summary", "issues", "facts", "limits", "derived"}));
}

}  // namespace
