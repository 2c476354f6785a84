/*
 * Covers two sides of person names: looking them up among stored entities, and recognising them,
 * along with company names, in plain text. The lookup tests run on an initialised database, while
 * the recognisers take a string and return JSON candidates. Those candidates are compared in
 * order, so the sequence in which matches are reported is pinned as well as their confidence and
 * evidence.
 */
#include "db/graph/person_names.hpp"

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "support/db_fixture.hpp"
#include "util/json.hpp"

namespace {

class PersonNamesTest : public test_support::DbTest {
 protected:
  // The tests rename the 'profile-default' row with UPDATE, so initialisation has to have created
  // it first.
  void SetUp() override { ASSERT_TRUE(db::init_database(db_path_).has_value()); }
  void add(const std::string& id, const std::string& type, const std::string& name) {
    auto conn = open();
    // The rowid is set to one above the highest in use, so entities are stored in the order a test
    // adds them.
    auto stmt = conn.prepare(
        "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, (SELECT MAX(rowid) + 1 FROM "
        "entities), ?, ?)");
    ASSERT_TRUE(stmt && stmt->bind_all(id, type, name) && stmt->run());
  }
};

TEST_F(PersonNamesTest, KnownNamesListWordsThenWholeNameOfPersonsAndProfile) {
  // The profile's name counts as a known name too. "Q." is kept as a word because it is two bytes
  // long, while the lone "B" of "Alice B Ng" below is dropped.
  exec("UPDATE entities SET display_name = 'Dana Q. Rivers' WHERE entity_id = 'profile-default'");
  add("person-1", "Person", "Alice B Ng");
  add("person-2", "Person", "Ömer É Kaya");  // a non-ASCII initial is two bytes long
  add("org-1", "Organization", "Acme Corp");
  auto conn = open();
  auto names = db::known_person_names(conn);
  ASSERT_TRUE(names.has_value());
  // LOWER folds ASCII only, so the non-ASCII capitals stay as stored.
  EXPECT_EQ(*names, (std::vector<std::string>{"dana", "q.", "rivers", "dana q. rivers", "alice", "ng", "alice b ng",
                                               "Ömer", "É", "kaya", "Ömer É kaya"}));
}

TEST_F(PersonNamesTest, FindPersonPrefersProfileThenSmallestId) {
  exec("UPDATE entities SET display_name = 'Alice Ng' WHERE entity_id = 'profile-default'");
  // This name equals the profile's when case is ignored, and "person-b" sorts before
  // "profile-default". Choosing by smallest id alone would therefore return the wrong entity.
  add("person-b", "Person", "ALICE NG");
  add("person-a", "Person", "Bob Stone");
  // Added after person-a but with a smaller id, so the result shows that id order decides and not
  // insertion order.
  add("person-0", "Person", "bob stone");
  add("org-x", "Organization", "Carol Fix");
  auto conn = open();
  EXPECT_EQ(db::find_person_by_name(conn, "  alice ng \n"), "profile-default");
  EXPECT_EQ(db::find_person_by_name(conn, "Bob Stone"), "person-0");
  EXPECT_EQ(db::find_person_by_name(conn, "Carol Fix"), std::nullopt);  // not a person
  add("person-u", "Person", "Émile Roy");
  EXPECT_EQ(db::find_person_by_name(conn, "émile roy"), std::nullopt);  // non-ASCII case must match
  EXPECT_EQ(db::find_person_by_name(conn, "Émile ROY"), "person-u");
}

}  // namespace

namespace {

// Writes one line per candidate as name|type|confidence|evidence, so that a whole result can be
// compared at once.
std::string summary(const std::vector<util::Json>& candidates) {
  std::string out;
  for (const auto& c : candidates) {
    out += c["name"].get<std::string>() + "|" + c["type"].get<std::string>() + "|" +
           util::format_double(c["confidence"].get<double>()) + "|" + c["evidence"].get<std::string>() + "\n";
  }
  return out;
}

TEST(NameRecognisers, FixtureResume) {
  const std::string text = test_support::read_all(VELMORANT_SOURCE_DIR "/tests/fixtures/graph/resume.txt");
  // A name takes at most four words here: the five-word line gives "Anne Marie Claire Dubois",
  // while its evidence still quotes the full line.
  EXPECT_EQ(summary(db::extract_person_names(text)),
            "Maria Lopez|Person|0.98|Found near document start: 'Maria Lopez'\n"
            "Tom Baker|Person|0.98|Found in header: 'Written by Tom Baker'\n"
            "Anne Marie Claire Dubois|Person|0.85|Found near document start: 'Anne Marie Claire Dubois Smith'\n");
  // Matches by company suffix come first, then those found after "at". The same company can thus
  // appear twice, once with the words before it taken into the name.
  EXPECT_EQ(summary(db::extract_company_names(text)),
            "Worked at Acme Corp|Organization|0.9|Found with company suffix: 'Worked at Acme Corp'\n"
            "Initech Systems|Organization|0.75|Found in experience section: 'at Initech Systems'\n"
            "Acme Corp|Organization|0.75|Found in experience section: 'at Acme Corp'\n"
            "Data with care|Organization|0.75|Found in experience section: 'at Data with care'\n");
}

TEST(NameRecognisers, ConfidenceByLineAndCue) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "filler line\r\n";
  text += "Grace Hopper\n";
  const auto far = db::extract_person_names(text);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0]["confidence"], 0.65);
  EXPECT_EQ(far[0]["evidence"], "Found near document start: 'Grace Hopper'");

  EXPECT_EQ(summary(db::extract_person_names("Notes\n\n\n\n\n\nAda Lovelace\nabout: Alan Turing\n")),
            "Ada Lovelace|Person|0.85|Found near document start: 'Ada Lovelace'\n"
            "Alan Turing|Person|0.98|Found in header: 'about: Alan Turing'\n");
  // "by" inside a word makes a cue line; a rejected title is dropped whatever its place.
  EXPECT_EQ(summary(db::extract_person_names("Notes\n\n\n\n\n\n\nHobby: Linus Pauling, Senior Manager\n")),
            "Linus Pauling|Person|0.98|Found in header: 'Hobby: Linus Pauling, Senior Manager'\n");
  EXPECT_TRUE(db::extract_person_names("").empty());
  EXPECT_TRUE(db::extract_company_names("").empty());
}

// A text of one long line (an HTML page's text) names many people on that
// line: each one's evidence quotes the start of the line, not all of it.
TEST(NameRecognisers, EvidenceQuotesTheStartOfALongLine) {
  std::string line = "Written by ";
  for (int i = 0; i < 2000; ++i) line += "Ada Lovelace met Alan Turing, ";
  const auto found = db::extract_person_names(line + "\nGrace Hopper\n");
  // The long line names two people 2000 times over, and the last line adds one: 4001. Repeated
  // names are not merged.
  ASSERT_EQ(found.size(), 4001u);
  // The quote is cut after 200 bytes and marked with "...".
  const std::string quoted = "Found in header: '" + line.substr(0, 200) + "...'";
  EXPECT_EQ(found.front()["evidence"], quoted);
  EXPECT_EQ(found[4000 - 1]["evidence"], quoted);
  EXPECT_EQ(found.back()["evidence"], "Found near document start: 'Grace Hopper'");
}

TEST(NameRecognisers, CompanyAfterAtOrFor) {
  // Of the three lines only "for Acme" yields a candidate, and its evidence is worded with "at"
  // all the same. The run of five capitalised words and the two-letter "Go" give none.
  EXPECT_EQ(summary(db::extract_company_names("joined at Big Blue Sky Labs Team now\nfor Acme\nat Go\n")),
            "Acme|Organization|0.75|Found in experience section: 'at Acme'\n");
  // The suffix match takes in the capitalised "Hired by" before the name but stops at the
  // lower-case "and". The full stop after "Inc" is left out.
  EXPECT_EQ(summary(db::extract_company_names("Hired by Globex Inc. and Umbrella Corporation")),
            "Hired by Globex Inc|Organization|0.9|Found with company suffix: 'Hired by Globex Inc'\n"
            "Umbrella Corporation|Organization|0.9|Found with company suffix: 'Umbrella Corporation'\n");
}

}  // namespace
