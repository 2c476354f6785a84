// The facts store on a real encrypted database: reading rows, the agents'
// listing, proposals and the user's review.
#include <gtest/gtest.h>

#include "db/facts/fact_args.hpp"
#include "db/facts/fact_domains.hpp"
#include "db/facts/fact_merge.hpp"
#include "db/facts/fact_listing.hpp"
#include "db/facts/fact_proposals.hpp"
#include "db/facts/fact_review.hpp"
#include "db/facts/facts.hpp"
#include "db/provenance/provenance.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"
#include "util/json.hpp"

namespace {

using db::facts::Fact;
using util::Json;
namespace facts = db::facts;

// Starts each test on a fresh schema. Writes go through the facts functions, which take the
// database path, or through raw SQL where a test needs rows that the argument rules would refuse;
// load then reads one row back over a connection of its own, so a test sees what was stored and
// not just what a call answered.
class FactsTest : public test_support::DbTest {
 protected:
  void SetUp() override { ASSERT_TRUE(db::init_schema(db_path_)); }

  // Proposes a fact with one source; answers the stored or duplicate object.
  Json propose(Json args, const std::optional<std::vector<std::string>>& allowed = std::nullopt) {
    // A proposal without a source is refused, so one is filled in here. Arguments that already
    // carry the key are left alone.
    if (!args.contains("sources")) args["sources"] = Json::array({{{"file", "notes/cv.md"}}});
    auto r = facts::propose_fact(db_path_, args, "agent-1", allowed);
    EXPECT_TRUE(r) << (r ? "" : db::fmt_db_error_redacted(r.error()));
    // A helper that returns a value cannot use ASSERT, so a refusal is recorded and a null value
    // handed back. propose_id then throws when it turns the missing id into a string, which ends
    // that test.
    return r ? *r : Json();
  }
  std::string propose_id(const std::string& domain, const std::string& kind, const std::string& statement) {
    return propose({{"domain", domain}, {"kind", kind}, {"statement", statement}})["fact"]["id"];
  }
  std::string error_of(const db::DbResult<Json>& r) { return r ? "<ok>" : r.error().detail; }
  Fact load(const std::string& id) {
    auto conn = open();
    auto f = facts::load_fact(conn, id);
    // Two things can go wrong: the read itself, or no row with that id. Both are recorded as a
    // failure and give an empty Fact, so the callers can read members without a check.
    EXPECT_TRUE(f && *f);
    return f && *f ? **f : Fact{};
  }
};

TEST_F(FactsTest, RowsWithBadJsonReadAsEmptyValuesAndTheFullFormKeepsItsOrder) {
  // Raw SQL puts in what the proposal path would not store. In f1 the broken fields read as {},
  // the number among the tags is dropped, sources that are an object and not an array read as [],
  // and the NULL time reads as an empty string.
  exec("INSERT INTO facts (id, domain, kind, statement, fields, tags, sources, status, version, updated_at) VALUES "
       "('f1', 'career', 'role', 'Lead', 'not json', '[\"sql\", 3, \"lead\"]', '{}', 'user_confirmed', 3, NULL),"
       "('f2', 'career', 'role', 'Dev', '{\"title\":\"Dev\",\"start\":\"2020\"}', '[]', '[]', 'inferred', 1, 'x')");
  auto conn = open();
  auto rows = facts::query_fact_rows(conn);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const Json f1 = Json((*rows)[0]);
  EXPECT_EQ(f1.dump(),
            R"({"id":"f1","ref":"f1@v3","domain":"career","kind":"role","statement":"Lead","fields":{},)"
            R"("do_not_alter":[],"tags":["sql","lead"],"status":"user_confirmed","version":3,"sources":[],)"
            R"("parent_id":null,"dispute_group":null,"updated_at":"","disputed":false})");
  // The names come in the order of the stored object: title before start, although sorting would
  // turn them round.
  EXPECT_EQ(Json((*rows)[1])["do_not_alter"], Json::array({"title", "start"}));
  const Json sync = facts::fact_provenance(conn, (*rows)[1]);
  EXPECT_EQ(sync.size(), 21u);
  EXPECT_TRUE(sync["confirmed_at"].is_null());
}

TEST_F(FactsTest, DisputedNeedsTwoOpenMembersAndBothReadsAgree) {
  // Group g1 has an inferred and a confirmed member, both open, so a and b are disputed. Group g2
  // has one open member beside a rejected one, so c is not, even though its dispute_group is set.
  exec("INSERT INTO facts (id, domain, kind, statement, status, dispute_group) VALUES "
       "('a', 'd', 'k', 's1', 'inferred', 'g1'), ('b', 'd', 'k', 's2', 'user_confirmed', 'g1'),"
       "('c', 'd', 'k', 's3', 'inferred', 'g2'), ('e', 'd', 'k', 's4', 'rejected', 'g2')");
  auto conn = open();
  auto rows = facts::query_fact_rows(conn);
  ASSERT_TRUE(rows);
  // The flag depends on other rows of the group, so the list query and the single read each have
  // to work it out. This compares the two for the same fact.
  for (const auto& f : *rows) {
    EXPECT_EQ(f.disputed, f.id == "a" || f.id == "b") << f.id;
    EXPECT_EQ(load(f.id).disputed, f.disputed) << f.id;
  }
}

TEST_F(FactsTest, RecordTimestampsNormaliseToUtcMillis) {
  // A value is rewritten when its key ends in "_at", it is a string and it sits at the top level.
  // "at" lacks the underscore, "n_at" holds a number and "x_at" is nested, so these three come
  // back as they were.
  const Json record = {{"seen_at", "2024-03-05 14:07:09"}, {"n_at", 5}, {"_at", "2024-03-05 14:07:09"},
                       {"at", "2024-03-05 14:07:09"}, {"inner", {{"x_at", "2024-03-05 14:07:09"}}}};
  const Json n = facts::normalize_record_timestamps(record);
  EXPECT_EQ(n["seen_at"], "2024-03-05T14:07:09.000Z");
  EXPECT_EQ(n["_at"], "2024-03-05T14:07:09.000Z");
  EXPECT_EQ(n["at"], "2024-03-05 14:07:09");
  EXPECT_EQ(n["inner"]["x_at"], "2024-03-05 14:07:09");
  EXPECT_EQ(n["n_at"], 5);
}

TEST_F(FactsTest, ArgumentRulesNormaliseOrRefuseWithTheirTexts) {
  const struct {
    Json value;
    const char* expect;  // normalised value or error text
  } identifiers[] = {
      {"  Career ", "career"},
      {"Career Goals", "career_goals"},
      {5, "'domain' is required"},
      {"   ", "'domain' is required"},
      {"a+b", "'domain' must be letters, digits, '_' or '-' (max 40 chars), got 'a+b'"},
      {std::string(41, 'a'), "'domain' must be letters, digits, '_' or '-' (max 40 chars), got '"
                             "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'"},
  };
  for (const auto& c : identifiers) {
    auto r = facts::identifier_arg("domain", &c.value);
    EXPECT_EQ(r ? *r : r.error().detail, c.expect) << c.value.dump();
  }
  // 999 letters and one "é" are 1000 characters but 1001 bytes in UTF-8, so this passes only if
  // the limit counts characters. The spaces added to ok are trimmed before the count; the extra
  // "y" makes 1001 characters and is refused.
  std::string exactly(999, 'x');
  exactly += "é";
  const Json ok = "  " + exactly + " ", too_long = exactly + "y";
  EXPECT_TRUE(facts::statement_arg(&ok));
  EXPECT_EQ(facts::statement_arg(&too_long).error().detail, "'statement' must be at most 1000 characters");
  // Tags are trimmed and lowercased before they are compared, so " Lead" and "lead " become one
  // tag at the place of the first. The empty one is dropped without an error.
  const Json tags = Json::array({" Lead", "lead ", "", "SQL"});
  EXPECT_EQ(*facts::tags_arg(&tags), (std::vector<std::string>{"lead", "sql"}));
  // Null is treated differently by the two rules: for fields it means no values and gives {}, for
  // tags it is refused. An array is refused as fields.
  const Json null_tags = nullptr, array_fields = Json::array();
  EXPECT_FALSE(facts::tags_arg(&null_tags));
  EXPECT_EQ(*facts::fields_arg(&null_tags), Json::object());
  EXPECT_FALSE(facts::fields_arg(&array_fields));
  EXPECT_EQ(facts::normalize_statement("  Led  the\tTeam "), "led the team");
}

TEST_F(FactsTest, DerivedDocumentsCannotBackAFact) {
  ASSERT_TRUE(db::set_document_provenance(db_path_, "/vault/out/resume.md", "derived", "test"));
  auto conn = open();
  // Three spellings of the derived document are caught: a relative path in other case, the bare
  // file name and the full path.
  for (const char* file : {"./Out/Resume.md", "resume.md", "/vault/out/resume.md"}) {
    const Json sources = Json::array({{{"file", file}}});
    EXPECT_FALSE(facts::sources_arg(conn, &sources)) << file;
  }
  // The file name is that of the derived document, but the folder differs, so it is accepted: a
  // match on the name alone would refuse too much. The backslash becomes a slash and the blank
  // note is left out of the stored source.
  const Json fine = Json::array({{{"file", "notes\\resume.md"}, {"note", "  "}}});
  auto r = facts::sources_arg(conn, &fine);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json(*r).dump(), R"([{"file":"notes/resume.md"}])");
  const Json bare = Json::array({"cv.md"});
  EXPECT_EQ(facts::sources_arg(conn, &bare).error().detail, "each source needs a non-empty 'file'");
}

TEST_F(FactsTest, ProposalsStoreInferredFactsAndAnswerDuplicatesOfAnyStatus) {
  const Json stored = propose({{"domain", " Career "}, {"kind", "role"}, {"statement", "Led the  team"},
                               {"tags", {"Lead", "lead"}}});
  EXPECT_EQ(stored["status"], "proposed");
  const Json& fact = stored["fact"];
  EXPECT_EQ(fact["domain"], "career");
  EXPECT_EQ(fact["status"], "inferred");
  // "fact-" has 5 characters and a UUID 36, which makes 41.
  EXPECT_EQ(fact["id"].get<std::string>().size(), 41u);
  EXPECT_EQ(scalar("SELECT proposed_by FROM facts"), "agent-1");

  // A duplicate has the same domain, kind and folded statement: "Led the  team" with two spaces
  // equals "LED THE TEAM". The status of the stored fact does not matter, so a rejected one still
  // blocks a new proposal and just changes the message. Another kind makes it a new fact, hence
  // two rows at the end.
  const Json dup = propose({{"domain", "career"}, {"kind", "role"}, {"statement", "LED THE TEAM"}});
  EXPECT_EQ(dup["status"], "duplicate");
  EXPECT_EQ(dup["message"], "An identical fact already exists; nothing was created.");
  ASSERT_TRUE(facts::set_fact_status(db_path_, fact["id"], "rejected", facts::kActorDesktop));
  EXPECT_EQ(propose({{"domain", "career"}, {"kind", "role"}, {"statement", "led the team"}})["message"],
            "The user already reviewed and rejected this fact; do not propose it again or use it.");
  EXPECT_EQ(propose({{"domain", "career"}, {"kind", "skill"}, {"statement", "led the team"}})["status"], "proposed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts"), "2");
}

TEST_F(FactsTest, ProposalRefusalsChangeNothing) {
  // These two rows are the ones the refused proposals point at, and the count of 2 after the loop
  // shows that none of the refusals left a row behind.
  const std::string parent = propose_id("career", "role", "Engineer");
  const std::string other_domain = propose_id("health", "note", "Runs");
  const struct {
    Json args;
    std::optional<std::vector<std::string>> allowed;
    std::string error;
  } cases[] = {
      {{{"domain", "health"}, {"kind", "k"}, {"statement", "s"}},
       std::vector<std::string>{"career"},
       facts::access_denied_domain_message("health")},
      {{{"domain", "career"}, {"kind", "k"}, {"statement", "s"}}, std::vector<std::string>{}, facts::access_denied_domain_message("career")},
      {{{"domain", "career"}, {"kind", "k"}, {"statement", "s"}, {"sources", Json::array()}},
       std::nullopt,
       "at least one source is required — cite the primary document (or a note like \"stated by user in chat\")"},
      {{{"domain", "career"}, {"kind", "k"}, {"statement", "s"}, {"parent_id", " nope "}},
       std::nullopt,
       "parent_id 'nope' is not an existing fact"},
      {{{"domain", "career"}, {"kind", "k"}, {"statement", "s"}, {"parent_id", other_domain}},
       std::nullopt,
       "parent fact '" + other_domain + "' is in a different domain than 'career'"},
      {{{"domain", "career"}, {"kind", "k"}, {"statement", "s"}, {"conflicts_with", other_domain}},
       std::nullopt,
       "conflicts_with fact '" + other_domain + "' is in a different domain than 'career'"},
      {{{"domain", "career"}, {"kind", "k"}, {"statement", "s"}, {"fields", "x"}},
       std::nullopt,
       "'fields' must be an object of structured values (dates, numbers, titles)"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    // The case with an empty sources array has the key and keeps it, so it reaches the refusal for
    // missing sources; the others get a source and fail on their own rule.
    if (!args.contains("sources")) args["sources"] = Json::array({{{"file", "a.md"}}});
    EXPECT_EQ(error_of(facts::propose_fact(db_path_, args, "agent-1", c.allowed)), c.error) << c.args.dump();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts"), "2");
  // The parent rule from the other side: a parent in the same domain is accepted, here for an
  // agent whose "*" grants every domain.
  EXPECT_EQ(propose({{"domain", "career"}, {"kind", "k"}, {"statement", "s"}, {"parent_id", parent}},
                    std::vector<std::string>{"*"})["fact"]["parent_id"],
            parent);
}

TEST_F(FactsTest, ConflictsFormDisputesAndBatchesReferToEarlierItems) {
  const std::string first = propose_id("career", "role", "Lead at A");
  const Json second = propose({{"domain", "career"}, {"kind", "role"}, {"statement", "Lead at B"},
                               {"conflicts_with", first}});
  EXPECT_TRUE(second["message"].get<std::string>().find("DISPUTED") != std::string::npos);
  EXPECT_TRUE(load(first).disputed);
  // The older fact had no group before; the proposal that contradicts it puts both into the same
  // one.
  EXPECT_EQ(load(first).dispute_group, second["fact"]["dispute_group"].get<std::string>());

  // Item 0 is stored and item 1 disputes it. Item 2 names its own position, which is not an
  // earlier item, and fails. Item 3 is item 0 in other case, a duplicate. Item 4 is in a domain
  // that was not granted. That makes 2 proposed, 1 duplicate and 2 errors, and the failures do not
  // undo the rest.
  std::vector<Json> items = {
      {{"domain", "career"}, {"kind", "role"}, {"statement", "Manager"}, {"sources", {{{"file", "a.md"}}}}},
      {{"domain", "career"}, {"kind", "role"}, {"statement", "Director"}, {"sources", {{{"file", "a.md"}}}},
       {"conflicts_with_index", 0}},
      {{"domain", "career"}, {"kind", "role"}, {"statement", "CTO"}, {"sources", {{{"file", "a.md"}}}},
       {"conflicts_with_index", 2}},
      {{"domain", "career"}, {"kind", "role"}, {"statement", "manager"}, {"sources", {{{"file", "a.md"}}}}},
      {{"domain", "health"}, {"kind", "x"}, {"statement", "y"}, {"sources", {{{"file", "a.md"}}}}},
  };
  auto batch = facts::propose_facts(db_path_, items, "agent-1", std::vector<std::string>{"career"});
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)["proposed"], 2);
  EXPECT_EQ((*batch)["duplicates"], 1);
  EXPECT_EQ((*batch)["errors"], 2);
  // Items 0 and 1 are in the dispute, and so is item 3, because it answers with the fact of item
  // 0. Item 0 was stored before item 1 disputed it, so its result has to reflect the state after
  // the whole batch.
  EXPECT_EQ((*batch)["in_dispute"], 3);
  const Json& results = (*batch)["results"];
  EXPECT_EQ(results[0]["disputed"], true);
  EXPECT_EQ(results[1]["disputed"], true);
  EXPECT_EQ(results[2]["error"],
            "conflicts_with_index must be the position of an earlier item in this batch that was proposed (or already "
            "existed)");
  EXPECT_EQ(results[3]["fact_id"], results[0]["fact_id"]);
  EXPECT_EQ(results[4]["error"], "Query execution failed: " + facts::access_denied_domain_message("health"));
  // Too many items refuse the call as a whole, unlike a bad item, which gets an error in its own
  // result.
  EXPECT_EQ(facts::propose_facts(db_path_, std::vector<Json>(51, items[0]), "a", std::nullopt).error().detail,
            "at most 50 facts per call; split the rest into another call");
}

TEST_F(FactsTest, GetFactsFiltersByGrantStatusAndPages) {
  // The numbers start at 1000 so that they have equal width and sort as text in the order of i.
  // The first 119 are confirmed and the last stays inferred, which gives the totals below: 119
  // shown, 1 hidden, 120 when unconfirmed facts are included.
  for (int i = 0; i < 120; ++i) {
    const std::string id = propose_id("career", "skill", "Skill " + std::to_string(1000 + i));
    if (i < 119) {
      ASSERT_TRUE(facts::confirm_fact(db_path_, id, nullptr, facts::kActorDesktop));
    }
  }
  // Confirmed but outside the "career" grant, so it must not show up in the totals of that agent.
  const std::string health = propose_id("health", "note", "Runs marathons");
  ASSERT_TRUE(facts::confirm_fact(db_path_, health, nullptr, facts::kActorDesktop));
  // A refusal comes back as a JSON string with the error text, so that the checks below can
  // compare pages and refusals in the same way.
  auto get = [&](const Json& args, const std::optional<std::vector<std::string>>& granted) {
    auto parsed = facts::parse_get_facts_args(args);
    if (!parsed) return Json(parsed.error().detail);
    auto r = facts::get_facts(db_path_, *parsed, granted);
    return r ? *r : Json(r.error().detail);
  };
  const std::vector<std::string> career = {"career"};
  // From offset 100 there are 119 - 100 = 19 facts left, fewer than the limit, so no next page is
  // offered.
  Json page = get({{"offset", 100}, {"limit", 50}}, career);
  EXPECT_EQ(page["total"], 119);
  EXPECT_EQ(page["returned"], 19);
  EXPECT_TRUE(page["next_offset"].is_null());
  EXPECT_EQ(page["unconfirmed_hidden"], 1);
  // A negative limit falls back to 50 and zero is raised to 1, rather than being refused. An
  // offset past the end is an empty page, not an error.
  EXPECT_EQ(get({{"limit", -5}}, career)["returned"], 50);
  EXPECT_EQ(get({{"limit", 0}}, career)["returned"], 1);
  EXPECT_EQ(get({{"limit", 1000}, {"include_unconfirmed", true}}, career)["returned"], 120);
  EXPECT_EQ(get({{"offset", 500}}, career)["returned"], 0);
  EXPECT_EQ(get({{"domain", "health"}}, career), facts::access_denied_domain_message("health"));
  EXPECT_EQ(get(Json::object(), std::vector<std::string>{}), facts::access_denied_any_domain_message());
  EXPECT_EQ(get({{"format", "Compact"}}, career), "format must be 'full' or 'compact'");
  Json all = get({{"query", "MARATHON"}, {"format", "compact"}}, std::vector<std::string>{"*"});
  ASSERT_EQ(all["returned"], 1);
  EXPECT_EQ(all["facts"][0].size(), 9u);
  // The filter is trimmed and lowercased like a proposed domain. The full form has 14 keys against
  // 9 in the compact one, and tells the agent that a fact is disputed without giving its
  // dispute_group.
  Json full = get({{"domain", " Health "}}, std::vector<std::string>{"*"})["facts"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ref", "domain", "kind", "statement", "fields", "do_not_alter",
                                            "tags", "status", "version", "sources", "parent_id", "disputed",
                                            "updated_at"}));
}

// The agents' pages come from stored keys, counts and an index; the answers
// must be those of reading the whole table: Unicode lower case (not ASCII),
// equal keys in table order, mixed-case names that a grant or filter splits.
class FactPagesTest : public test_support::DbTest {
 protected:
  using Granted = std::optional<std::vector<std::string>>;

  // Stores the row without the folding that a proposal gets, so "Career" and "career" can stand
  // side by side. Members of extra replace or join the defaults.
  void add(const std::string& id, const std::string& domain, const std::string& kind, const std::string& statement,
           std::string_view status, const Json& extra = Json::object()) {
    Json row = {{"id", id},         {"domain", domain},          {"kind", kind},
                {"statement", statement}, {"status", status}, {"updated_at", "2025-01-01T00:00:00.000Z"}};
    row.update(extra);
    ASSERT_TRUE(facts::upsert_fact_row(db_path_, row));
  }
  Json get(const Json& args, const Granted& granted) {
    auto parsed = facts::parse_get_facts_args(args);
    auto r = facts::get_facts(db_path_, *parsed, granted);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? *r : Json();
  }
  // The counts, the ids of every one-fact page, and the facts of pages of
  // five (which cross from one domain and kind to the next).
  Json walk(Json args, const Granted& granted) {
    // The loop relies on an offset past the end giving an empty page. The counts come from the
    // first page without its facts, so they can be compared apart from the order.
    args["limit"] = 1;
    Json out = {{"counts", get(args, granted)}, {"ids", Json::array()}, {"fives", Json::array()}};
    out["counts"].erase("facts");
    for (std::uint64_t offset = 0;; ++offset) {
      args["offset"] = offset;
      const Json page = get(args, granted);
      if (page["facts"].empty()) break;
      out["ids"].push_back(page["facts"][0]["id"]);
    }
    args["limit"] = 5;
    for (std::uint64_t offset = 0; offset < out["ids"].size(); offset += 5) {
      args["offset"] = offset;
      const Json page = get(args, granted);
      for (const auto& fact : page["facts"]) {
        // Before the push, the size of "fives" is the position of this fact in the walk by ones,
        // so both page sizes have to give the same order.
        EXPECT_EQ(fact["id"], out["ids"][out["fives"].size()]);
        out["fives"].push_back(fact);
      }
    }
    // The offset moves by five whatever a page returned, so a short page would skip facts; the
    // sizes would then differ.
    EXPECT_EQ(out["fives"].size(), out["ids"].size());
    return out;
  }
  // Stored keys and counts in step with the rows, then the same answers with
  // the index as from the table (a row without its key sends every page
  // there). `expected` is the unfiltered confirmed order.
  void expect_table_answers(const std::vector<std::string>& expected) {
    auto conn = open();
    auto rows = conn.prepare("SELECT domain, kind, statement, sort_key FROM facts");
    ASSERT_TRUE(rows);
    for (auto row = rows->step(); row && *row; row = rows->step()) {
      EXPECT_EQ(rows->column_text(3), facts::fact_sort_key(rows->column_view(0), rows->column_view(1),
                                                           rows->column_view(2)))
          << rows->column_text(2);
    }
    // Both sides are joined into one sorted string, so a wrong count, a missing group or a
    // leftover row with a count of 0 makes them differ.
    EXPECT_EQ(scalar("SELECT group_concat(g, ' ') FROM (SELECT status || domain || kind || n AS g FROM "
                     "fact_page_counts ORDER BY 1)"),
              scalar("SELECT group_concat(g, ' ') FROM (SELECT status || domain || kind || COUNT(*) AS g FROM facts "
                     "GROUP BY status, domain, kind ORDER BY 1)"));
    const std::vector<std::pair<Json, Granted>> cases = {
        {Json::object(), std::vector<std::string>{"*"}},
        {Json::object(), std::nullopt},
        {{{"include_unconfirmed", true}}, std::vector<std::string>{"*"}},
        {{{"domain", "career"}}, std::vector<std::string>{"*"}},
        {{{"kind", "role"}, {"include_unconfirmed", true}}, std::nullopt},
        {Json::object(), std::vector<std::string>{"career"}},
        {{{"include_unconfirmed", true}}, std::vector<std::string>{"health", "Career"}},
    };
    // The answers from the index have to be collected before a key is cleared below, since after
    // that the same calls take the other way.
    std::vector<Json> indexed;
    for (const auto& [args, granted] : cases) indexed.push_back(walk(args, granted));
    Json ids = Json::array();
    for (const auto& id : expected) ids.push_back(id);
    EXPECT_EQ(indexed[0]["ids"], ids);

    exec("UPDATE facts SET sort_key = NULL WHERE rowid = (SELECT MIN(rowid) FROM facts)");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(indexed[i], walk(cases[i].first, cases[i].second)) << cases[i].first.dump();
    }
    // Puts the cleared key back, so that the test can go on writing and call this check again.
    ASSERT_TRUE(facts::fill_fact_sort_keys(conn));
  }
};

TEST_F(FactPagesTest, PagesFromTheIndexAreThoseOfTheWholeTable) {
  // The schema is made here and not in a SetUp, because the test of an older database has to
  // create its own table first.
  ASSERT_TRUE(db::init_schema(db_path_));
  const std::string confirmed(facts::kStatusConfirmed), inferred(facts::kStatusInferred),
      rejected(facts::kStatusRejected);
  add("r1", "career", "role", "Zebra", confirmed);
  add("r2", "career", "role", "Éclair", confirmed);
  add("r3", "career", "role", "éclair", confirmed);
  add("r4", "career", "role", "ß", confirmed);
  // In lower case "İ" is an "i" followed by a combining dot, whose bytes sort after the "v" of
  // "ivy" but before "zebra". Folding ASCII alone would leave it behind "zebra".
  add("r5", "career", "role", "İstanbul", confirmed);
  add("r6", "career", "role", "ivy", confirmed);
  add("r7", "career", "role", "istanbul", inferred);
  add("r8", "career", "role", "zebra", confirmed);
  add("r9", "Career", "role", "apple", confirmed);
  add("r10", "career", "Role", "Apple", confirmed);
  add("r11", "health", "note", "ı", confirmed);
  add("r12", "career", "role", "ZEBRA", rejected);
  // Two open members in g1 make r14 disputed, while r17 in g2 is rejected and leaves r16
  // undisputed. r13 is inferred and hidden by default, which is why the count of disputed facts
  // below is 1.
  add("r13", "career", "role", "Ω", inferred, {{"dispute_group", "g1"}});
  add("r14", "career", "role", "ω", confirmed, {{"dispute_group", "g1"}});
  add("r15", "career", "skill", "SQL", confirmed);
  add("r16", "health", "note", "Ändern", confirmed, {{"dispute_group", "g2"}});
  add("r17", "health", "note", "ändern", rejected, {{"dispute_group", "g2"}});
  // Domain and kind are folded in the key as well, so r9 and r10 both sort as career, role, apple
  // and keep table order, as do r1 and r8, and r2 and r3. After "zebra" come "ß", "é" and "ω" by
  // their bytes. The inferred and rejected rows are left out.
  expect_table_answers({"r9", "r10", "r6", "r5", "r1", "r8", "r4", "r2", "r3", "r14", "r15", "r16", "r11"});
  EXPECT_EQ(get(Json::object(), std::nullopt)["disputed"], 1);

  // Text changed by every writer: edits, confirmation with edits, moves,
  // a peer's newer version, deletion and rejection.
  const Json aardvark = {{"statement", "Aardvark"}};
  ASSERT_TRUE(facts::edit_fact(db_path_, "r1", &aardvark));
  const Json upper_i = {{"statement", "IVY League"}};
  ASSERT_TRUE(facts::confirm_fact(db_path_, "r7", &upper_i, facts::kActorDesktop));
  ASSERT_TRUE(facts::recategorize_fact(db_path_, "r6", "health", "note"));
  // The peer's rows are a copy of this database, taken after the edits above, in which r15 alone
  // gets a new text and a later time. The merge therefore has one row to change.
  auto peer = facts::fact_rows_for_sync(db_path_);
  ASSERT_TRUE(peer);
  for (auto& row : *peer) {
    if (row["id"] == "r15") {
      row["statement"] = "Ärger";
      row["updated_at"] = "2030-01-01T00:00:00.000Z";
    }
  }
  ASSERT_TRUE(facts::merge_peer_facts(db_path_, std::string(64, 'p'), std::string(64, 'o'), *peer, {}));
  ASSERT_TRUE(facts::delete_fact(db_path_, "r4"));
  ASSERT_TRUE(facts::set_fact_status(db_path_, "r8", rejected, facts::kActorDesktop));
  // "aardvark" now goes before the two "apple" rows, r7 enters as "ivy league", and r6 has moved
  // to the health notes ahead of "ändern". r4 was deleted and r8 rejected, so both are gone.
  expect_table_answers({"r1", "r9", "r10", "r7", "r5", "r2", "r3", "r14", "r15", "r6", "r16", "r11"});
}

// A database from before the page keys (one put back from a backup is read
// as it is) gets them, and its counts, at the next start.
TEST_F(FactPagesTest, AnOlderDatabaseIsPagedTheSameBeforeAndAfterItsUpgrade) {
  // This table has no sort_key column and there is no table of counts, so the first walk has to
  // work from the rows alone. init_schema then upgrades the table in place, and the second walk
  // must give the same counts, ids and facts.
  exec("CREATE TABLE facts (id TEXT PRIMARY KEY, domain TEXT NOT NULL, kind TEXT NOT NULL, statement TEXT NOT NULL, "
       "fields TEXT NOT NULL DEFAULT '{}', tags TEXT NOT NULL DEFAULT '[]', sources TEXT NOT NULL DEFAULT '[]', "
       "status TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 1, parent_id TEXT, dispute_group TEXT, proposed_by "
       "TEXT, proposed_at DATETIME, confirmed_by TEXT, confirmed_at DATETIME, reviewed_by TEXT, reviewed_at "
       "DATETIME, updated_at TEXT);"
       "INSERT INTO facts (id, domain, kind, statement, status, updated_at) VALUES "
       "('o1', 'career', 'role', 'Zebra', 'user_confirmed', 'x'), ('o2', 'career', 'role', 'Éclair', 'user_confirmed', "
       "'x'), ('o3', 'career', 'role', 'İstanbul', 'user_confirmed', 'x'), ('o4', 'career', 'role', 'éclair', "
       "'user_confirmed', 'x'), ('o5', 'career', 'role', 'ivy', 'inferred', 'x'), ('o6', 'career', 'Role', 'zebra', "
       "'user_confirmed', 'x')");
  const Json before = walk(Json::object(), std::nullopt);
  // o5 is inferred and hidden. o6 has the kind "Role", which folds to the same key as o1, so it
  // follows o1 in table order.
  EXPECT_EQ(before["ids"], Json::array({"o3", "o1", "o6", "o2", "o4"}));
  ASSERT_TRUE(db::init_schema(db_path_));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts WHERE sort_key IS NULL"), "0");
  EXPECT_EQ(walk(Json::object(), std::nullopt), before);
  expect_table_answers({"o3", "o1", "o6", "o2", "o4"});
}

TEST_F(FactsTest, DomainGrantsNormaliseAndDeniedDomainsAreRecovered) {
  // The first two names are equal once trimmed and lowercased, so one grant is stored for them.
  auto set = facts::set_agent_fact_domains(db_path_, "a1", {" Career ", "career", "health"});
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::vector<std::string>{"career", "health"}));
  // One blank name refuses the whole list, and the next check shows that the earlier grants are
  // still in place.
  EXPECT_FALSE(facts::set_agent_fact_domains(db_path_, "a1", {"ok", " "}));
  EXPECT_EQ(*facts::agent_fact_domains(db_path_, "a1"), (std::vector<std::string>{"career", "health"}));
  EXPECT_EQ(*facts::set_agent_fact_domains(db_path_, "a1", {" * "}), std::vector<std::string>{"*"});
  // An empty list leaves no entry for a2, so the listing holds a1 alone.
  ASSERT_TRUE(facts::set_agent_fact_domains(db_path_, "a2", {}));
  EXPECT_EQ(facts::list_agent_fact_domains(db_path_)->size(), 1u);
  // Three answers to keep apart: the name of the denied domain, found even behind an error prefix;
  // an empty string when no domain is granted at all; and nullopt for a denial that is not about
  // fact domains.
  EXPECT_EQ(facts::denied_fact_domain("Query execution failed: " + facts::access_denied_domain_message("x-y")), "x-y");
  EXPECT_EQ(facts::denied_fact_domain(facts::access_denied_any_domain_message()), "");
  EXPECT_EQ(facts::denied_fact_domain("Access denied: claimed agent 'a' lacks access"), std::nullopt);
}

TEST_F(FactsTest, ReviewEditsRaiseTheVersionOnceAndDisputesBlockConfirmation) {
  const std::string id = propose_id("career", "role", "Lead");
  const Json edits = {{"statement", "Lead engineer"}, {"fields", {{"title", "Lead"}}}, {"tags", {"X"}}};
  // The statement and the fields both change, yet the version goes from 1 to 2 once, in the same
  // step as the confirmation. The spaces around the id are trimmed.
  auto confirmed = facts::confirm_fact(db_path_, " " + id + " ", &edits, facts::kActorDesktop);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ((*confirmed)["content_changed"], true);
  EXPECT_EQ((*confirmed)["fact"]["ref"], id + "@v2");
  // The same statement and fields in another key order and with spaces around the text are no
  // change of content, so the version stays at 2. The tags do differ and are stored, but do not
  // count as content.
  const Json reordered = {{"fields", {{"title", "Lead"}}}, {"statement", " Lead engineer "}, {"tags", {"y"}}};
  auto edited = facts::edit_fact(db_path_, id, &reordered);
  EXPECT_EQ((*edited)["content_changed"], false);
  EXPECT_EQ(load(id).version, 2);
  EXPECT_EQ(load(id).tags, std::vector<std::string>{"y"});

  const std::string a = propose_id("career", "employer", "Acme");
  const std::string b = propose({{"domain", "career"}, {"kind", "employer"}, {"statement", "Initech"},
                                 {"conflicts_with", a}})["fact"]["id"];
  EXPECT_EQ(error_of(facts::confirm_fact(db_path_, a, nullptr, facts::kActorDesktop)),
            "This fact is part of an unresolved dispute. Choose which version to keep (Disputes tab), or mark it as "
            "not a conflict.");
  // Choosing b rejects a, the other member. Both keep their group after that, which is why
  // dismiss_dispute still clears 2 facts, and the next attempt to resolve finds no dispute.
  auto resolved = facts::resolve_dispute(db_path_, b, nullptr, facts::kActorDesktop);
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["rejected_others"], 1);
  EXPECT_EQ(load(a).status, "rejected");
  EXPECT_EQ(*facts::dismiss_dispute(db_path_, b), 2u);
  EXPECT_EQ(error_of(facts::resolve_dispute(db_path_, b, nullptr, facts::kActorDesktop)),
            "this fact is not part of a dispute");
}

TEST_F(FactsTest, DeleteAndMoveKeepParentsAndDisputesConsistent) {
  const std::string parent = propose_id("career", "role", "Engineer");
  const Json child = propose({{"domain", "career"}, {"kind", "win"}, {"statement", "Shipped"}, {"parent_id", parent}});
  const std::string child_id = child["fact"]["id"];
  // A rejected twin of the child in another domain. It blocks the move to "Work", which folds to
  // "work", just as it would block a proposal.
  const std::string rejected = propose_id("work", "win", "Shipped");
  ASSERT_TRUE(facts::set_fact_status(db_path_, rejected, "rejected", facts::kActorDesktop));

  // A blank domain and a missing kind both mean to keep the present one, so nothing is left to
  // change.
  EXPECT_EQ(facts::recategorize_fact(db_path_, child_id, " ", std::nullopt)->at("status"), "unchanged");
  EXPECT_EQ(error_of(facts::recategorize_fact(db_path_, child_id, "Work", std::nullopt)),
            "An identical fact already exists under work/win (rejected). Delete or reject one of them instead of "
            "moving.");
  // A parent has to be in the same domain as its child. The parent stays in career, so the move
  // drops the link.
  auto moved = facts::recategorize_fact(db_path_, child_id, "other", "milestone");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["detached_parent"], true);
  EXPECT_TRUE((*moved)["fact"]["parent_id"].is_null());

  const std::string child2 = propose({{"domain", "career"}, {"kind", "win"}, {"statement", "Hired"},
                                      {"parent_id", parent}})["fact"]["id"];
  // Deleting a parent keeps its children and clears their link. The tombstone is what lets a later
  // merge know that the fact was deleted and not just absent.
  ASSERT_TRUE(facts::delete_fact(db_path_, parent));
  EXPECT_TRUE(load(child2).parent_id == std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fact_tombstones WHERE fact_id = '" + parent + "'"), "1");
  EXPECT_EQ(facts::delete_fact(db_path_, parent).error().detail, "no fact with id '" + parent + "'");
  EXPECT_EQ(facts::delete_fact(db_path_, " missing ").error().detail, "no fact with id 'missing'");
}

TEST_F(FactsTest, ListPutsPendingFirstThenConfirmedThenRejected) {
  // The domains run against the expected order: sorted by domain alone, the rejected fact in "a"
  // would come first and the pending one in "z" last. The status therefore has to rank before the
  // domain.
  const std::string c = propose_id("b", "k", "confirmed");
  const std::string r = propose_id("a", "k", "rejected");
  propose_id("z", "k", "pending");
  ASSERT_TRUE(facts::confirm_fact(db_path_, c, nullptr, facts::kActorDesktop));
  ASSERT_TRUE(facts::set_fact_status(db_path_, r, "rejected", facts::kActorDesktop));
  auto list = facts::list_facts(db_path_);
  ASSERT_TRUE(list);
  std::vector<std::string> statements;
  for (const auto& f : *list) statements.push_back(f["statement"]);
  EXPECT_EQ(statements, (std::vector<std::string>{"pending", "confirmed", "rejected"}));
}

}  // namespace
