/*
 * Tests the life of a triple: checking its predicate, adding it singly or in a batch, deleting it,
 * and reading it back in pages. Rows go in through the db functions where normalising and snapping
 * are under test, and through raw SQL where a test needs values those functions would change or
 * refuse. Results are compared as dumped JSON or joined strings, so key order and row order
 * matter. Since new predicates snap to stored ones, the order of the add calls in a test affects
 * its outcome.
 */
#include "db/graph/relationships.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "support/graph_test_support.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

class RelationshipsTest : public test_support::GraphTest {
 protected:
  // Adds a triple that is expected to succeed. It uses EXPECT because ASSERT returns without a
  // value and cannot stand in a function that returns Json; after a failure the caller gets a null
  // Json.
  Json add(const std::string& s, const std::string& p, const std::string& o,
           std::optional<double> confidence = std::nullopt) {
    auto r = db::add_relationship(db_path_, s, p, o, confidence);
    EXPECT_TRUE(r.has_value()) << (r ? "" : db::db_error_message(r.error()));
    return r ? *r : Json();
  }
};

TEST(ValidatePredicate, NormalisesOrRefuses) {
  const std::string letters = "predicate must contain only letters, digits, and underscores";
  const std::string length = "predicate must be 1–64 characters";
  struct Case {
    std::string raw;
    std::string expected;  // the predicate, or the refusal text
  };
  // Outer blanks are trimmed and an inner space becomes "_", but an inner tab is refused.
  // Upper-casing follows Unicode, so "ß" grows into "SS". The length limit lies between the rows
  // of 64 and 65 letters, and text that is blank after trimming counts as a length error.
  const Case cases[] = {
      {"  works for ", "WORKS_FOR"},
      {"works-for", letters},
      {std::string(64, 'a'), std::string(64, 'A')},
      {std::string(65, 'a'), length},
      {"straße", "STRASSE"},
      {" \t ", length},
      {"a\tb", letters},
      {"has 2 kids", "HAS_2_KIDS"},
  };
  for (const auto& c : cases) {
    auto r = db::validate_predicate(c.raw);
    // The detail field holds the bare refusal text, without the "Query execution failed: " that
    // the batch errors further down put before it.
    EXPECT_EQ(r ? *r : r.error().detail, c.expected) << c.raw;
  }
}

TEST_F(RelationshipsTest, AddSnapsClampsAndCreatesEndpoints) {
  // This makes HAS_SKILL a known predicate, to which the next call can snap.
  add("profile-default", "HAS_SKILL", "Data Science");
  // "has skills" is first normalised to HAS_SKILLS and then snapped to HAS_SKILL. The confidence
  // of 1.7 is clamped to 1.0, as -0.2 below is raised to 0.0.
  Json snapped = add("profile-default", "has skills", "Rust", 1.7);
  EXPECT_EQ(util::dump_json(snapped),
            R"({"triple_id":"profile-default_HAS_SKILL_Rust","subject_id":"profile-default","predicate":"HAS_SKILL",)"
            R"("object_id":"Rust","confidence_score":1.0})");
  EXPECT_EQ(add("Alice Ng", "worked at", "notes/cv.md", -0.2)["confidence_score"], 0.0);
  EXPECT_EQ(add("Alice Ng", "WORKS_AT", "Acme")["predicate"], "WORKED_AT");
  EXPECT_EQ(add("x", "WORKS_FOR", "x")["predicate"], "WORKS_FOR");  // a self-loop is fine
  // Both WORKED_AT and WORKS_FOR are known by now, and WORKS_AT must still go to the more similar
  // WORKED_AT.
  EXPECT_EQ(add("x", "WORKS_AT", "y")["predicate"], "WORKED_AT");
  // The space is folded to "_" in the triple id alone; the entity list below still has "Data
  // Science".
  EXPECT_EQ(scalar("SELECT triple_id FROM knowledge_graph WHERE object_id = 'Data Science'"),
            "profile-default_HAS_SKILL_Data_Science");
  // Endpoints that did not exist are created in order of first use, subject before object.
  // "notes/cv.md" becomes a Data_Source and the others Person.
  EXPECT_EQ(scalar("SELECT group_concat(entity_id || '=' || entity_type, ';') FROM (SELECT * FROM entities WHERE "
                   "rowid > 1 ORDER BY rowid)"),
            "Data Science=Person;Rust=Person;Alice Ng=Person;notes/cv.md=Data_Source;Acme=Person;x=Person;y=Person");

  // Subject and predicate are both bad here, which pins that the ids are checked first.
  auto blank = db::add_relationship(db_path_, "   ", "bad-predicate", "y", std::nullopt);
  EXPECT_EQ(blank.error(), db::DbError::query("subject and object entity IDs are required"));
}

TEST_F(RelationshipsTest, ReAddReplacesTheRowAndMovesItLast) {
  add("a", "KNOWS", "b", 0.3);
  add("c", "KNOWS", "d");
  // The same triple derives the same id, so its row is replaced. The new row gets a higher rowid
  // and moves behind c, with the new confidence.
  add("a", "KNOWS", "b", 0.8);
  EXPECT_EQ(triples(), "c|KNOWS|d|1.0;a|KNOWS|b|0.8");
}

TEST_F(RelationshipsTest, AddSeedsTheProfileEntity) {
  exec("DELETE FROM entities WHERE entity_id = 'profile-default'");
  // Neither endpoint is the profile, yet adding the triple restores the profile row at rowid 1.
  add("a", "KNOWS", "b");
  EXPECT_EQ(scalar("SELECT rowid || entity_type || display_name || COALESCE(metadata, 'NULL') FROM entities WHERE "
                   "entity_id = 'profile-default'"),
            "1User_ProfileMy ProfileNULL");
}

TEST_F(RelationshipsTest, TriplesWhoseDerivedIdsCollideBothStay) {
  // "a b" and "a_b" derive the same id; the second must not replace the first.
  Json first = add("a b", "KNOWS", "c", 0.4);
  Json second = add("a_b", "KNOWS", "c", 0.9);
  EXPECT_EQ(first["triple_id"], "a_b_KNOWS_c");
  // The suffix comes from the unfolded subject, predicate and object, so "a_b" and "a b" hash
  // differently. "c" is joined on separately because "\x1fc" would be read as one longer hex
  // escape.
  EXPECT_EQ(second["triple_id"],
            "a_b_KNOWS_c_" + util::sha256_hex(std::string("a_b\x1fKNOWS\x1f") + "c").substr(0, 16));
  EXPECT_EQ(triples(), "a b|KNOWS|c|0.4;a_b|KNOWS|c|0.9");
  // Re-adding either keeps its own id.
  EXPECT_EQ(add("a_b", "KNOWS", "c", 0.5)["triple_id"], second["triple_id"]);
  EXPECT_EQ(add("a b", "KNOWS", "c", 0.6)["triple_id"], "a_b_KNOWS_c");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM knowledge_graph"), "2");
  // With the first triple gone, the second still keeps its own id.
  exec("DELETE FROM knowledge_graph WHERE subject_id = 'a b'");
  EXPECT_EQ(add("a_b", "KNOWS", "c", 0.7)["triple_id"], second["triple_id"]);
  EXPECT_EQ(triples(), "a_b|KNOWS|c|0.7");

  // The first item is already stored under its suffixed id and must be recognised there. The other
  // two collide with each other inside one batch, and both must be created.
  auto batch = db::batch_add_relationships(
      db_path_, {Json::parse(R"({"subject":"a_b","predicate":"KNOWS","object":"c"})"),
                 Json::parse(R"({"subject":"x y","predicate":"KNOWS","object":"c"})"),
                 Json::parse(R"({"subject":"x_y","predicate":"KNOWS","object":"c"})")});
  EXPECT_EQ(util::dump_json(batch->at("relationships")),
            R"([{"subject":"a_b","predicate":"KNOWS","object":"c","status":"skipped_duplicate"},)"
            R"({"subject":"x y","predicate":"KNOWS","object":"c","status":"created"},)"
            R"({"subject":"x_y","predicate":"KNOWS","object":"c","status":"created"}])");
}

TEST_F(RelationshipsTest, DeleteByIdOrByMatch) {
  add("Alice", "WORKS_FOR", "Acme");
  add("Bob", "WORKS_FOR", "Acme");
  // With a triple_id given, the subject is ignored; the id is trimmed before the lookup.
  auto by_id = db::delete_relationship(db_path_, "ignored", std::nullopt, std::nullopt, " Alice_WORKS_FOR_Acme ");
  EXPECT_EQ(util::dump_json(*by_id), R"({"status":"deleted","triple_id":"Alice_WORKS_FOR_Acme","deleted_count":1})");
  // Deleting something that is gone is a successful call with status "not_found", not an error.
  auto again = db::delete_relationship(db_path_, std::nullopt, std::nullopt, std::nullopt, "Alice_WORKS_FOR_Acme");
  EXPECT_EQ(util::dump_json(*again),
            R"({"status":"not_found","triple_id":"Alice_WORKS_FOR_Acme","message":"No relationship found with that triple_id"})");
  // Subject and object are matched with their case, so "bob" misses "Bob". The predicate is
  // normalised first, which is why the reply shows WORKS_FOR.
  auto wrong_case = db::delete_relationship(db_path_, "bob", "works for", "Acme", std::nullopt);
  EXPECT_EQ(util::dump_json(*wrong_case),
            R"({"status":"not_found","subject":"bob","predicate":"WORKS_FOR","object":"Acme",)"
            R"("message":"No relationship found matching subject+predicate+object"})");
  auto by_match = db::delete_relationship(db_path_, " Bob ", "works for", "Acme", std::nullopt);
  EXPECT_EQ(util::dump_json(*by_match),
            R"({"status":"deleted","subject":"Bob","predicate":"WORKS_FOR","object":"Acme","deleted_count":1})");
  // Deleting a triple leaves its endpoint entities in place.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_id IN ('Alice', 'Bob', 'Acme')"), "3");

  struct Refusal {
    std::optional<std::string> s, p, o, id;
    std::string text;
  };
  // A blank triple_id is refused even though the other three parts are usable; it does not fall
  // back to matching by them. Without an id, the first missing part is named in the order subject,
  // predicate, object. Values that are present but blank have their own text.
  const Refusal refusals[] = {
      {"a", "P", "b", "  ", "triple_id cannot be empty"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "subject is required when triple_id is not provided"},
      {"a", std::nullopt, std::nullopt, std::nullopt, "predicate is required when triple_id is not provided"},
      {"a", "P", std::nullopt, std::nullopt, "object is required when triple_id is not provided"},
      {"a", "P", " ", std::nullopt, "subject and object cannot be empty"},
      {"a", "P-Q", "b", std::nullopt, "predicate must contain only letters, digits, and underscores"},
  };
  for (const auto& r : refusals) {
    auto result = db::delete_relationship(db_path_, r.s, r.p, r.o, r.id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), db::DbError::query(r.text));
  }
  // The arguments are incomplete as well, but the error is of kind Connection, so opening the
  // database comes before checking them.
  auto no_store = db::delete_relationship(dir_.path().string() + "/missing/x.db", std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(no_store.error().kind, db::DbError::Kind::Connection);
}

TEST_F(RelationshipsTest, RowConversionLeavesOutUnreadableColumns) {
  // Foreign keys are switched off because these endpoints have no entity rows.
  exec("PRAGMA foreign_keys = OFF; INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, "
       "confidence_score) VALUES ('t1', NULL, 'P', 'o', NULL), ('t2', 's', 'P', 'o', 1)");
  auto page = db::browse_triples(db_path_, 10, 0);
  ASSERT_TRUE(page.has_value());
  // NULL columns are left out of the object instead of being written as null. In the second row
  // the integer 1 comes back as 1.0.
  EXPECT_EQ(util::dump_json(page->first[0]), R"({"triple_id":"t1","predicate":"P","object_id":"o"})");
  EXPECT_EQ(util::dump_json(page->first[1]),
            R"({"triple_id":"t2","subject_id":"s","predicate":"P","object_id":"o","confidence_score":1.0})");
}

class BatchRelationshipsTest : public RelationshipsTest {};

TEST_F(BatchRelationshipsTest, ReportsEachItemAndSharesNewPredicates) {
  add("a", "KNOWS", "b", 0.2);
  // The fifth item fails for want of an object, but its predicate MENTORS is already known to the
  // batch, so the later "mentor" and MENTOR snap to it. A confidence given as text is not read as
  // a number and falls back to 1.0, while -3 is clamped to 0.0.
  const std::vector<Json> items = {
      Json("text item"),
      Json::parse(R"({"subject":5,"predicate":"P","object":"o"})"),
      Json::parse(R"({"subject":" s ","predicate":"  "})"),
      Json::parse(R"({"subject":"s","predicate":"works-for","object":"o"})"),
      Json::parse(R"({"subject":"s","predicate":"MENTORS"})"),
      Json::parse(R"({"subject":"s","predicate":"mentor","object":"o","confidence":"0.5"})"),
      Json::parse(R"({"subject":"s","predicate":"MENTOR","object":"o","confidence":7})"),
      Json::parse(R"({"subject":"t","predicate":"MENTOR","object":"o","confidence":-3})"),
      Json::parse(R"({"subject":"a","predicate":"KNOWS","object":"b","confidence":0.9})"),
  };
  auto result = db::batch_add_relationships(db_path_, items);
  ASSERT_TRUE(result.has_value());
  // An item without a usable subject is quoted whole in its error. Later failures name just the
  // parts read so far, already trimmed or normalised. One bad item does not stop the others.
  EXPECT_EQ(util::dump_json(*result),
            R"({"created":2,"errors":[)"
            R"({"relationship":"text item","error":"Missing or empty subject"},)"
            R"({"relationship":{"subject":5,"predicate":"P","object":"o"},"error":"Missing or empty subject"},)"
            R"({"subject":"s","error":"Missing or empty predicate"},)"
            R"({"subject":"s","error":"Invalid predicate: Query execution failed: predicate must contain only letters, digits, and underscores"},)"
            R"({"subject":"s","predicate":"MENTORS","error":"Missing or empty object"}],"relationships":[)"
            R"({"subject":"s","predicate":"MENTORS","object":"o","status":"created"},)"
            R"({"subject":"s","predicate":"MENTORS","object":"o","status":"skipped_duplicate"},)"
            R"({"subject":"t","predicate":"MENTORS","object":"o","status":"created"},)"
            R"({"subject":"a","predicate":"KNOWS","object":"b","status":"skipped_duplicate"}]})");
  // Unlike a single add, the batch leaves an existing triple untouched: a|KNOWS|b keeps 0.2
  // although 0.9 was offered.
  EXPECT_EQ(triples(), "a|KNOWS|b|0.2;s|MENTORS|o|1.0;t|MENTORS|o|0.0");
  EXPECT_EQ(util::dump_json(*db::batch_add_relationships(db_path_, {})),
            R"({"created":0,"errors":[],"relationships":[]})");
}

class TripleQueryTest : public RelationshipsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, as the adds below need its database. The five triples are
    // the rows that the expected strings list in this order.
    RelationshipsTest::SetUp();
    add("profile-default", "WORKS_FOR", "Acme");
    add("Alice", "WORKED_AT", "Acme");
    add("Bob", "WORKS_FOR", "Initech");
    add("Bøb", "KNOWS", "Alice");
    add("a b", "KNOWS", "Alice");
  }
  // Lists the subjects of the page and then the total. The total counts the matching rows, not
  // those on the page, so "Alice,Bob,5" is a page of two out of five.
  static std::string subjects(const db::TriplePage& page) {
    std::string out;
    for (const auto& t : page.first) out += t["subject_id"].get<std::string>() + ",";
    return out + std::to_string(page.second);
  }
};

TEST_F(TripleQueryTest, BrowsePagesInInsertionOrder) {
  EXPECT_EQ(subjects(*db::browse_triples(db_path_, 2, 1)), "Alice,Bob,5");
  // An offset past the end gives an empty page but still the full total.
  EXPECT_EQ(subjects(*db::browse_triples(db_path_, 10, 9)), "5");
  // Alice is also the object of two triples; a total of 1 shows that the filter looks at the
  // subject alone.
  EXPECT_EQ(subjects(*db::browse_triples(db_path_, 10, 0, "Alice")), "Alice,1");
}

TEST_F(TripleQueryTest, QueryFiltersIgnoreAsciiCase) {
  using Q = db::KnowledgeGraphQuery;
  struct Case {
    Q query;
    std::string expected;
  };
  // A predicate filter is not normalised as it is on adding, so "works for" with a space finds
  // nothing. An empty string counts as no filter, and filters given together must all hold.
  // Designated initialisers have to follow the order of the struct's members, which is why .object
  // stands before .subject_contains.
  const Case cases[] = {
      {Q{}, "profile-default,Alice,Bob,Bøb,a b,5"},
      {Q{.predicate = "works_for"}, "profile-default,Bob,2"},
      {Q{.predicate = "works for"}, "0"},
      {Q{.predicate_contains = "work"}, "profile-default,Alice,Bob,3"},
      {Q{.predicate_contains = "s_f"}, "profile-default,Bob,2"},
      {Q{.subject = "PROFILE-DEFAULT"}, "profile-default,1"},
      {Q{.subject = "BØB"}, "Bøb,1"},  // the value is lower-cased in full, the column in ASCII
      {Q{.subject = "BOB"}, "Bob,1"},
      {Q{.subject = ""}, "profile-default,Alice,Bob,Bøb,a b,5"},
      {Q{.subject_contains = " "}, "a b,1"},
      {Q{.object = "alice", .subject_contains = "b"}, "Bøb,a b,2"},
  };
  for (const auto& c : cases) {
    auto page = db::query_triples(db_path_, c.query, 50, 0);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(subjects(*page), c.expected) << db::to_string(c.query);
  }
  EXPECT_EQ(subjects(*db::query_triples(db_path_, Q{.object = "acme"}, 1, 0)), "profile-default,2");
}

// Queries without an exact subject or object find their rows through the
// filter index and read only the page: they must answer the very page and
// total that reading every row in storage order gives, both while the
// predicates are few enough to list and once there are more.
TEST_F(TripleQueryTest, SubstringQueriesPageAsAReadingOfEveryRow) {
  using Q = db::KnowledgeGraphQuery;
  // Writes rows through raw SQL so that predicates keep their case and odd characters. Subjects
  // mix case and underscores: row 1 has "SUB_1" and "Obj7", row 14 has "sub1" and "Obj48". One
  // transaction spans the whole range.
  auto insert_rows = [&](int from, int to, auto predicate_of) {
    auto conn = open();
    ASSERT_TRUE(conn.exec("BEGIN"));
    auto stmt = conn.prepare(
        "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) "
        "VALUES (?, ?, ?, ?, 0.5)");
    auto entity =
        conn.prepare("INSERT OR IGNORE INTO entities (entity_id, entity_type, display_name) VALUES (?, 'Person', ?)");
    ASSERT_TRUE(stmt && entity);
    for (int i = from; i < to; ++i) {
      const std::string subject = (i % 2 ? "SUB_" : "sub") + std::to_string(i % 13);
      const std::string object = "Obj" + std::to_string(i * 7 % 50);
      // The endpoints go in before the triple that refers to them. They repeat across rows, hence
      // INSERT OR IGNORE.
      for (const auto& id : {subject, object})
        ASSERT_TRUE(entity->reset() && entity->bind_all(id, id) && entity->run());
      ASSERT_TRUE(stmt->reset() &&
                  stmt->bind_all("t" + std::to_string(i), subject, std::string(predicate_of(i)), object));
      auto ran = stmt->run();
      ASSERT_TRUE(ran) << ran.error().message;
    }
    ASSERT_TRUE(conn.exec("COMMIT"));
  };
  // "has%rate" holds a wildcard character as plain text, which tells an exact filter from a
  // substring one.
  const char* few[] = {"KNOWS", "WORKS_AT", "HAS_SKILL", "has%rate", "Knows_Well", "PART_OF"};
  insert_rows(0, 300, [&](int i) { return few[i % 6]; });

  const auto ascii_lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // LIKE's "%" (any run) and "_" (any one character) over lower-cased text.
  const auto like = [](std::string_view pattern, std::string_view text) {
    // A lambda cannot call itself by name, so it is handed to itself as the first argument.
    const auto match = [](auto& self, std::string_view p, std::string_view t) -> bool {
      if (p.empty()) return t.empty();
      if (p[0] == '%') {
        // The loop runs up to and including t.size(), so "%" can match nothing as well as the
        // entire rest.
        for (std::size_t skip = 0; skip <= t.size(); ++skip)
          if (self(self, p.substr(1), t.substr(skip))) return true;
        return false;
      }
      return !t.empty() && (p[0] == '_' || p[0] == t[0]) && self(self, p.substr(1), t.substr(1));
    };
    return match(match, pattern, text);
  };
  // The expected page: every row read in storage order and tested as the
  // filters say (ASCII case ignored, "%" and "_" in a substring its wildcards).
  const auto expected = [&](const Q& q, std::int64_t limit, std::int64_t offset) {
    auto conn = open();
    auto stmt = conn.prepare("SELECT triple_id, subject_id, predicate, object_id FROM knowledge_graph ORDER BY rowid");
    std::vector<std::string> ids;
    while (stmt && *stmt->step()) {
      bool match = true;
      // The order subject, predicate, object, given twice, must agree with the columns selected
      // above. 1 + f % 3 picks the column, so f = 4, predicate_contains, reads column 2, the
      // predicate.
      const std::pair<const std::optional<std::string>*, bool> tests[] = {
          {&q.subject, false},         {&q.predicate, false},         {&q.object, false},
          {&q.subject_contains, true}, {&q.predicate_contains, true}, {&q.object_contains, true}};
      for (int f = 0; f < 6; ++f) {
        const auto& [value, contains] = tests[f];
        if (!*value || (*value)->empty()) continue;
        const std::string column = ascii_lower(stmt->column_text(1 + f % 3));
        const std::string wanted = ascii_lower(**value);
        match = match && (contains ? like("%" + wanted + "%", column) : column == wanted);
      }
      if (match) ids.push_back(stmt->column_text(0));
    }
    std::string out;
    // Clamping the offset to the number of matches gives an empty page when it lies past the end.
    // A negative limit means no limit.
    const auto first = std::min<std::size_t>(offset, ids.size());
    const auto last = limit < 0 ? ids.size() : std::min<std::size_t>(ids.size(), first + limit);
    for (auto i = first; i < last; ++i) out += ids[i] + ",";
    return out + std::to_string(ids.size());
  };
  const auto got = [&](const Q& q, std::int64_t limit, std::int64_t offset) {
    auto page = db::query_triples(db_path_, q, limit, offset);
    // This text cannot equal an expected page, so a failed query shows up as a mismatch with its
    // query printed.
    if (!page) return std::string("<error>");
    std::string out;
    for (const auto& t : page->first) out += t["triple_id"].get<std::string>() + ",";
    return out + std::to_string(page->second);
  };
  const Q queries[] = {
      Q{.predicate_contains = "s_"},
      Q{.predicate = "knows"},
      Q{.predicate = "has%rate"},
      Q{.predicate_contains = "%"},
      Q{.predicate_contains = "s%l"},
      Q{.object_contains = "j_"},
      Q{.predicate_contains = "nothing"},
      Q{.object_contains = "OBJ1"},
      Q{.subject_contains = "_"},
      Q{.subject_contains = "b1", .predicate_contains = "k"},
      Q{.predicate = "part_of", .subject_contains = "SUB", .object_contains = "j4"},
      Q{.object_contains = "o"},
  };
  // The pages cover a start, a middle, an offset beyond the 905 rows of the second phase, no
  // limit, and a limit larger than the 305 rows of the first phase.
  const std::pair<std::int64_t, std::int64_t> pages[] = {{5, 0}, {7, 3}, {50, 1000}, {-1, 2}, {600, 1}};
  for (const std::string phase : {"few predicates", "too many predicates to list"}) {
    // The second phase adds 600 rows with a predicate of their own each, on top of the earlier
    // ones. That raises the distinct predicates from 8 to 608.
    if (phase != "few predicates") insert_rows(300, 900, [](int i) { return "P" + std::to_string(i); });
    for (const auto& q : queries) {
      for (const auto& [limit, offset] : pages) {
        EXPECT_EQ(got(q, limit, offset), expected(q, limit, offset))
            << phase << ": " << db::to_string(q) << " limit " << limit << " offset " << offset;
      }
    }
  }
}

TEST(KnowledgeGraphQueryText, DebugForm) {
  // The values hold a quote, a backslash, a newline and a control character, so that each kind of
  // escaping appears once. Unset filters print as None and set ones as Some.
  db::KnowledgeGraphQuery q{.subject = "a\"b\\c", .predicate_contains = "x\ny\x01"};
  EXPECT_EQ(db::to_string(q),
            R"(KnowledgeGraphQuery { subject: Some("a\"b\\c"), predicate: None, object: None, )"
            R"(subject_contains: None, predicate_contains: Some("x\ny\u{1}"), object_contains: None })");
}

}  // namespace
