/*
 * Checks entity writes, the near-duplicate search and the read queries against a database that
 * starts out holding one profile row. Rows go in through the functions under test or through raw
 * inserts, the latter to plant states such as unparsable metadata. Many tests look at both the
 * returned JSON and the stored row, read back by plain SQL. The batch and query fixtures inherit
 * the same helpers, so a change to those reaches all three groups.
 */
#include "db/graph/entities.hpp"

#include <gtest/gtest.h>

#include "db/graph/entity_queries.hpp"
#include "support/graph_test_support.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

class EntitiesTest : public test_support::GraphTest {
 protected:
  // A failed write is recorded as a test failure with its error text, and the test goes on with a
  // null Json. Leaving out metadata means none was given, which is not the same as a JSON null.
  Json upsert(const std::string& id, const std::string& type, const std::string& name,
              std::optional<Json> metadata = std::nullopt) {
    auto r = db::upsert_entity(db_path_, id, type, name, metadata);
    EXPECT_TRUE(r.has_value()) << (r ? "" : db::db_error_message(r.error()));
    return r ? *r : Json();
  }
  std::string metadata_of(const std::string& id) {
    return scalar("SELECT COALESCE(metadata, 'NULL') FROM entities WHERE entity_id = '" + id + "'");
  }
};

TEST_F(EntitiesTest, CreateThenUpdateMergesMetadataAndKeepsRowid) {
  Json created = upsert("skill-1", "  Skill\tSet ", "Rust", Json::parse(R"({"a":1,"b":2})"));
  EXPECT_EQ(util::dump_json(created),
            R"({"entity_id":"skill-1","entity_type":"Skill Set","display_name":"Rust","metadata":{"a":1,"b":2}})");
  EXPECT_EQ(scalar("SELECT rowid FROM entities WHERE entity_id = 'skill-1'"), "2");  // the profile holds 1

  // The merge goes key by key: a stays 1, b goes from 2 to 3 and c is added. The type differs from
  // the stored one in case alone, so the stored spelling wins.
  Json updated = upsert("skill-1", "skill set", "Rust lang", Json::parse(R"({"b":3,"c":4})"));
  EXPECT_EQ(updated["entity_type"], "Skill Set");  // snapped onto the stored type
  EXPECT_EQ(metadata_of("skill-1"), R"({"a":1,"b":3,"c":4})");

  upsert("skill-1", "Tool", "Rust", std::nullopt);  // no metadata keeps it
  EXPECT_EQ(metadata_of("skill-1"), R"({"a":1,"b":3,"c":4})");
  EXPECT_EQ(scalar("SELECT entity_type || '|' || display_name || '|' || rowid FROM entities WHERE entity_id = "
                   "'skill-1'"),
            "Tool|Rust|2");
}

TEST_F(EntitiesTest, NonObjectMetadataRefusedOnUpdateButStoredOnCreate) {
  upsert("x", "Thing", "X", Json::parse(R"({"k":1})"));
  // An update has to merge into the stored object, so an array is refused. The new name Changed
  // must not get through either: the refusal covers the whole row.
  auto refused = db::upsert_entity(db_path_, "x", "Thing", "Changed", Json::parse("[1,2]"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(db::db_error_message(refused.error()), "Query execution failed: metadata must be a JSON object");
  EXPECT_EQ(scalar("SELECT display_name FROM entities WHERE entity_id = 'x'"), "X");

  Json created = upsert("y", "Thing", "Y", Json::parse("[1,2]"));
  EXPECT_EQ(created["metadata"], Json::parse("[1,2]"));

  insert_entity("z", "Thing", "Z", "not json");
  EXPECT_EQ(db::get_entity(db_path_, "z").value()->at("metadata"), "not json");
  // Merging onto text that does not parse starts from an empty object, so just the new keys remain
  // and the old text is gone.
  upsert("z", "Thing", "Z", Json::parse(R"({"x":1})"));
  EXPECT_EQ(metadata_of("z"), R"({"x":1})");
}

TEST_F(EntitiesTest, ReservedProfileIdAndBlankTypeAreRefused) {
  // The profile id is refused with an error kind of its own. The check is exact about case, so
  // Profile-Default further down is an ordinary new entity.
  auto reserved = db::upsert_entity(db_path_, "profile-default", "Person", "Me", std::nullopt);
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().kind, db::DbError::Kind::ReservedEntityId);
  EXPECT_EQ(scalar("SELECT display_name FROM entities WHERE entity_id = 'profile-default'"), "My Profile");
  EXPECT_TRUE(db::upsert_entity(db_path_, "Profile-Default", "Person", "Other", std::nullopt).has_value());

  auto blank = db::upsert_entity("/nonexistent/dir/x.db", "a", " \t ", "A", std::nullopt);
  ASSERT_FALSE(blank.has_value());  // refused before the database is opened
  EXPECT_EQ(blank.error(), db::DbError::query("entity_type cannot be empty"));
}

TEST_F(EntitiesTest, CreateFlagsNearDuplicateOfSameTypeOnly) {
  upsert("person-maria-lopez", "Person", "Maria Lopez");
  // Lopes and Lopez differ in one letter and share a type, so the new row is still created but
  // gets a flag naming the older id, placed after the caller's own keys.
  Json dup = upsert("person-maria-lopes", "Person", "Maria Lopes", Json::parse(R"({"src":"cv"})"));
  EXPECT_EQ(util::dump_json(dup["metadata"]), R"({"src":"cv","possible_duplicate_of":"person-maria-lopez"})");
  Json other_type = upsert("org-maria-lopes", "Organization", "Maria Lopes");
  EXPECT_FALSE(other_type.contains("metadata"));
  Json far = upsert("person-mario", "Person", "Mario Rossi", Json("text"));
  EXPECT_EQ(far["metadata"], "text");
  // A non-object passed with a duplicate found is dropped for the flag.
  Json dropped = upsert("person-mario-2", "Person", "Mario Rossi", Json(5));
  EXPECT_EQ(util::dump_json(dropped["metadata"]), R"({"possible_duplicate_of":"person-mario"})");
}

TEST_F(EntitiesTest, NearDuplicateSearchTakesTheBestThenTheFirstRow) {
  insert_entity("org-1", "Organization", "Acme Corp");
  insert_entity("org-2", "Organization", "Acme Corx");
  insert_entity("org-3", "Organization", "Acme Cory");
  insert_entity("co-1", "Company", "ACME Corp.");
  auto conn = open();
  struct Case {
    const char* type;
    const char* name;
    const char* id;
    std::optional<std::string> expected;
  };
  // ACME Corp. finds org-1 and not the identically spelled co-1, because that one is a Company.
  // Searching as org-1 itself leaves org-2 and org-3 equally close, and the earlier row wins. A
  // search without a match is a success holding nullopt, not an error.
  const Case cases[] = {
      {"Organization", "ACME Corp.", "new", "org-1"},
      {"Organization", "Acme Corq", "new", "org-1"},  // three equally close: the first row
      {"Organization", "Acme Corp", "org-1", "org-2"},  // its own row is never considered
      {"Organization", "Initech", "new", std::nullopt},
      {"Person", "Acme Corp", "new", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = db::similar_entities_of_type(conn, c.type, c.name, c.id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.expected) << c.name;
  }
}

TEST_F(EntitiesTest, EnsureEntityTypesByExtensionAndLeavesExistingAlone) {
  auto conn = open();
  // An extension in the last path part makes a Data_Source, anything else here a Person. The rule
  // is purely textual: Dr. Ng has text after its dot and counts as a file, while the leading dot
  // of .hidden and the dot in the directory b.c do not count.
  for (const char* id : {"file:/x/report.pdf", "Alice Ng", "Dr. Ng", "notes/.hidden", "a/b.c/d"}) {
    ASSERT_TRUE(db::ensure_entity(conn, id).has_value());
  }
  EXPECT_EQ(scalar("SELECT group_concat(entity_id || '=' || entity_type || '=' || display_name || '=' || "
                   "COALESCE(metadata, 'NULL'), ';') FROM entities WHERE rowid > 1 ORDER BY rowid"),
            "file:/x/report.pdf=Data_Source=file:/x/report.pdf=NULL;Alice Ng=Person=Alice Ng=NULL;"
            "Dr. Ng=Data_Source=Dr. Ng=NULL;notes/.hidden=Person=notes/.hidden=NULL;a/b.c/d=Person=a/b.c/d=NULL");
  ASSERT_TRUE(db::ensure_entity(conn, "profile-default").has_value());
  EXPECT_EQ(scalar("SELECT entity_type FROM entities WHERE entity_id = 'profile-default'"), "User_Profile");
  EXPECT_TRUE(db::entity_exists(conn, "Alice Ng").value());
  EXPECT_FALSE(db::entity_exists(conn, "alice ng").value());
}

TEST_F(EntitiesTest, ValidateMetadataMergeTable) {
  struct Case {
    std::optional<std::string> stored;
    const char* patch;
    const char* merged;
  };
  // Missing, blank and non-object stored values all count as an empty object. The last row shows
  // that the merge is shallow: the new a replaces {"x":1} as a whole instead of gaining y beside
  // x, and a null in the patch is stored rather than removing its key.
  const Case cases[] = {
      {std::nullopt, R"({"a":1})", R"({"a":1})"},
      {"  ", R"({"a":1})", R"({"a":1})"},
      {"[1]", R"({"a":1})", R"({"a":1})"},
      {R"({"a":{"x":1},"b":2})", R"({"a":{"y":2},"c":null})", R"({"a":{"y":2},"b":2,"c":null})"},
  };
  for (const auto& c : cases) {
    auto merged = db::validate_entity_metadata(c.stored, Json::parse(c.patch));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(*merged, c.merged);
  }
  EXPECT_FALSE(db::validate_entity_metadata(std::nullopt, Json(nullptr)).has_value());
}

TEST_F(EntitiesTest, ConceptFileWriterRunsAfterTheWriteAndItsFailureIsOnlyLogged) {
  std::vector<std::string> seen;
  // The lambda refers to the local seen, so the hook has to be reset before this test returns.
  // Recording the call and then returning an error lets one upsert show both the arguments passed
  // and how the failure is handled.
  db::concept_file_writer_hook.set([&](std::string_view id, std::string_view type, std::string_view,
                                       const std::optional<Json>& metadata) -> std::expected<void, std::string> {
    seen.push_back(std::string(id) + "|" + std::string(type) + "|" + (metadata ? metadata->dump() : "none"));
    return std::unexpected("disk full");
  });
  testing::internal::CaptureStderr();
  Json stored = upsert("concepts/revenue", "Metric", "Revenue", Json::parse(R"({"tags":["a"]})"));
  const std::string err = testing::internal::GetCapturedStderr();
  db::concept_file_writer_hook.reset();
  EXPECT_EQ(stored["display_name"], "Revenue");
  EXPECT_EQ(seen, (std::vector<std::string>{R"(concepts/revenue|Metric|{"tags":["a"]})"}));
  EXPECT_EQ(err, "[Velmorant] Warning: Failed to write OKF file for concepts/revenue: disk full\n");
}

class BatchUpsertTest : public EntitiesTest {};

// A faulty item does not stop the batch, and the call itself still succeeds. The twelve items give
// seven errors, three creations and two updates, so each one is accounted for.
TEST_F(BatchUpsertTest, RecordsPerItemOutcomesAndErrors) {
  upsert("known", "Thing", "Known", Json::parse(R"({"a":1})"));
  // Items run in order and see what earlier ones wrote: lang-2 is created and later updated, and
  // the name Rust! of lang-4 is matched against lang-1 from the same batch. An explicit null as
  // metadata is an error, unlike a missing key.
  const std::vector<Json> items = {
      Json("just text"),
      Json::parse(R"({"entity_type":"X"})"),
      Json::parse(R"({"entity_id":"   ","entity_type":"X","display_name":"A"})"),
      Json::parse(R"({"entity_id":" lang-1 ","entity_type":"Programming Language","display_name":" Rust "})"),
      Json::parse(R"({"entity_id":"lang-2","entity_type":"programming language","display_name":"Go"})"),
      Json::parse(R"({"entity_id":"lang-3","entity_type":"Tool","display_name":5})"),
      Json::parse(R"({"entity_id":"lang-3","entity_type":" ","display_name":"C"})"),
      Json::parse(R"({"entity_id":"known","entity_type":"Thing","display_name":"Known","metadata":null})"),
      Json::parse(R"({"entity_id":"lang-2","entity_type":"Programming Language","display_name":"Golang"})"),
      Json::parse(R"({"entity_id":"lang-4","entity_type":"Programming Language","display_name":"Rust!"})"),
      Json::parse(R"({"entity_id":"new-null","entity_type":"Thing","display_name":"N","metadata":null})"),
      Json::parse(R"({"entity_id":"profile-default","entity_type":"User_Profile","display_name":"Dana",)"
                  R"("metadata":{"role":"Engineer"}})"),
  };
  auto result = db::batch_upsert_entities(db_path_, items);
  ASSERT_TRUE(result.has_value()) << db::db_error_message(result.error());
  // Items without a usable id are echoed whole under entity; the later checks report just the
  // entity_id. A number as display_name counts as missing.
  EXPECT_EQ(util::dump_json(*result),
            R"({"created":3,"updated":2,"errors":[)"
            R"({"entity":"just text","error":"Missing or empty entity_id"},)"
            R"({"entity":{"entity_type":"X"},"error":"Missing or empty entity_id"},)"
            R"({"entity":{"entity_id":"   ","entity_type":"X","display_name":"A"},"error":"Missing or empty entity_id"},)"
            R"({"entity_id":"lang-3","error":"Missing or empty display_name"},)"
            R"({"entity_id":"lang-3","error":"Missing or empty entity_type"},)"
            R"({"entity_id":"known","error":"metadata must be a JSON object"},)"
            R"({"entity_id":"new-null","error":"metadata must be a JSON object"}],"entities":[)"
            R"({"entity_id":"lang-1","status":"created"},)"
            R"({"entity_id":"lang-2","status":"created"},)"
            R"({"entity_id":"lang-2","status":"updated"},)"
            R"({"entity_id":"lang-4","status":"created","possible_duplicate_of":"lang-1"},)"
            R"({"entity_id":"profile-default","status":"updated"}]})");
  EXPECT_EQ(scalar("SELECT group_concat(entity_type, ',') FROM (SELECT entity_type FROM entities WHERE entity_id "
                   "LIKE 'lang-%' ORDER BY entity_id)"),
            "Programming Language,Programming Language,Programming Language");
  EXPECT_EQ(scalar("SELECT display_name FROM entities WHERE entity_id = 'lang-1'"), "Rust");
  EXPECT_EQ(metadata_of("known"), R"({"a":1})");  // the refused item wrote nothing
  EXPECT_EQ(metadata_of("new-null"), "<none>");  // refused on create as well
  // The batch accepts the profile id that a single upsert refuses, so the profile can be changed
  // this way.
  EXPECT_EQ(scalar("SELECT display_name || '|' || metadata FROM entities WHERE entity_id = 'profile-default'"),
            R"(Dana|{"role":"Engineer"})");

  auto empty = db::batch_upsert_entities(db_path_, {});
  EXPECT_EQ(util::dump_json(*empty), R"({"created":0,"updated":0,"errors":[],"entities":[]})");
}

class EntityQueriesTest : public EntitiesTest {};

TEST_F(EntityQueriesTest, SearchPagesByNameThenIdWithTotal) {
  insert_entity("p-1", "Person", "Joanna");
  insert_entity("ANNUAL-report", "Doc", "Zeta");
  insert_entity("p-2", "Person", "axb");
  insert_entity("p-3", "Person", "Ann");
  auto ids = [](const std::vector<Json>& page) {
    std::string out;
    for (const auto& e : page) out += e["entity_id"].get<std::string>() + ",";
    return out;
  };
  // The search ignores case and looks at names and ids: Ann and Joanna match by name,
  // ANNUAL-report by its id, as its name is Zeta. Sorting by name therefore puts it last.
  auto found = db::search_entities(db_path_, "ann", 10, 0).value();
  EXPECT_EQ(ids(found.first), "p-3,p-1,ANNUAL-report,");
  EXPECT_EQ(found.second, 3u);
  // "%" and "_" are the search's wildcards.
  EXPECT_EQ(ids(db::search_entities(db_path_, "a_b", 10, 0).value().first), "p-2,");
  EXPECT_EQ(ids(db::search_entities(db_path_, "an%r", 10, 0).value().first), "ANNUAL-report,");
  EXPECT_EQ(db::search_entities(db_path_, "%", 10, 0).value().second, 5u);
  // An empty search matches all rows. Limit 2 with offset 1 skips Ann and takes the next two.
  // Capitals sort before small letters, which is why axb comes last.
  auto all = db::search_entities(db_path_, "", 2, 1).value();
  EXPECT_EQ(ids(all.first), "p-1,profile-default,");  // Ann, [Joanna, My Profile], Zeta, axb
  EXPECT_EQ(all.second, 5u);
  auto past = db::search_entities(db_path_, "ann", 10, 50).value();
  EXPECT_TRUE(past.first.empty());
  EXPECT_EQ(past.second, 3u);
}

TEST_F(EntityQueriesTest, ListLeavesOutDocumentsAndByTypeHasItsOwnForm) {
  insert_entity("file:/a.pdf", "Data_Source", "a.pdf");
  insert_entity("t-1", "Task", "Write");
  insert_entity("x-1", "person", "lower", "oops{");
  auto list = db::get_entities(db_path_, 5000).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["entity_type"], "Task");
  EXPECT_EQ(list[1]["entity_type"], "User_Profile");
  EXPECT_EQ(list[2]["metadata"], "oops{");
  EXPECT_EQ(db::get_entities(db_path_, 1).value().size(), 1u);

  EXPECT_EQ(util::dump_json(db::get_entities_by_type(db_path_, "User_Profile").value()),
            R"([{"entity_id":"profile-default","display_name":"My Profile","metadata":{},"entity_type":"User_Profile"}])");
  // This query puts a message in front of text it cannot parse, where the general list returns the
  // raw text.
  EXPECT_EQ(util::dump_json(db::get_entities_by_type(db_path_, "person").value()),
            R"([{"entity_id":"x-1","display_name":"lower","metadata":"Invalid JSON: oops{","entity_type":"person"}])");
  // An unknown type yields an array with one message object, not an empty array, so the array's
  // size is no count of entities.
  EXPECT_EQ(util::dump_json(db::get_entities_by_type(db_path_, "Ghost").value()),
            R"([{"message":"No Ghost entities found","entity_type":"Ghost","status":"empty_result"}])");
}

}  // namespace
