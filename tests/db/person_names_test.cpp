/*
 * Checks how person names are collected from the entities table and how a name is resolved to an
 * entity id. Each test starts on a database prepared by init_database, which already holds the
 * 'profile-default' row; the tests rename that profile and add further entities by SQL.
 */
#include "db/person_names.hpp"

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace {

class PersonNamesTest : public test_support::DbTest {
 protected:
  void SetUp() override { ASSERT_TRUE(db::init_database(db_path_).has_value()); }
  // The rowid is one above the highest in use. This relies on the profile row being there, since
  // MAX over an empty table is NULL.
  void add(const std::string& id, const std::string& type, const std::string& name) {
    auto conn = open();
    auto stmt = conn.prepare(
        "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, (SELECT MAX(rowid) + 1 FROM "
        "entities), ?, ?)");
    ASSERT_TRUE(stmt && stmt->bind_all(id, type, name) && stmt->run());
  }
};

TEST_F(PersonNamesTest, KnownNamesListWordsThenWholeNameOfPersonsAndProfile) {
  exec("UPDATE entities SET display_name = 'Dana Q. Rivers' WHERE entity_id = 'profile-default'");
  // The one-byte word 'B' is left out of the expected list, while 'Q.' has two bytes and stays.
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
  add("person-b", "Person", "ALICE NG");
  add("person-a", "Person", "Bob Stone");
  // Added after person-a but expected below, so the smaller id decides and not the order of
  // insertion.
  add("person-0", "Person", "bob stone");
  add("org-x", "Organization", "Carol Fix");
  auto conn = open();
  // Outer white space and ASCII case are ignored; person-b matches too, but the profile wins.
  EXPECT_EQ(db::find_person_by_name(conn, "  alice ng \n"), "profile-default");
  EXPECT_EQ(db::find_person_by_name(conn, "Bob Stone"), "person-0");
  EXPECT_EQ(db::find_person_by_name(conn, "Carol Fix"), std::nullopt);  // not a person
  add("person-u", "Person", "Émile Roy");
  EXPECT_EQ(db::find_person_by_name(conn, "émile roy"), std::nullopt);  // non-ASCII case must match
  EXPECT_EQ(db::find_person_by_name(conn, "Émile ROY"), "person-u");
}

}  // namespace
