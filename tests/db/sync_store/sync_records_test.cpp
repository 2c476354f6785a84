// Naming what differs between two versions of a record, and the conflict
// records the merges report.
#include <gtest/gtest.h>

#include "db/sync_store/sync_records.hpp"

namespace {

using db::differing_fields;
using db::posting_differing_fields;
using util::Json;
using Names = std::vector<std::string>;

TEST(SyncRecords, DifferingFieldsCompareStructurally) {
  struct Case {
    const char* what;
    Json local, peer;
    Names names;
  };
  // An empty name list means the versions count as equal. A null equals a missing key, and
  // signedness does not matter, but 1 against 1.0 is a difference although the numbers are equal.
  // Values without field names to report give "(value)".
  const std::vector<Case> cases = {
      {"key order only", Json::parse(R"({"a":1,"b":{"x":1,"y":2}})"), Json::parse(R"({"b":{"y":2,"x":1},"a":1})"), {}},
      {"null against missing", Json::parse(R"({"a":null,"b":1})"), Json::parse(R"({"b":1})"), {}},
      {"integer against float", Json::parse(R"({"n":1})"), Json::parse(R"({"n":1.0})"), {"n"}},
      {"keys in byte order", Json::parse(R"({"b":1,"a":1,"B":1})"), Json::parse(R"({"b":2,"a":2,"B":2})"),
       {"B", "a", "b"}},
      {"fields one level down", Json::parse(R"({"fields":{"a":1,"b":2,"c":3}})"),
       Json::parse(R"({"fields":{"a":9,"b":2,"c":{"x":1}}})"), {"fields.a", "fields.c"}},
      {"fields not an object", Json::parse(R"({"fields":{"a":1}})"), Json::parse(R"({"fields":[1]})"), {"fields"}},
      {"differing strings", Json("x"), Json("y"), {"(value)"}},
      {"equal arrays", Json::parse("[1,[2]]"), Json::parse("[1,[2]]"), {}},
      {"1 and 1.0 at the top", Json(1), Json(1.0), {"(value)"}},
      {"unsigned against signed", Json(std::uint64_t{5}), Json(std::int64_t{5}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(differing_fields(c.local, c.peer), c.names) << c.what;
}

TEST(SyncRecords, PostingDocumentDifferences) {
  // The posting id is constant, so two documents can differ in path and type alone.
  const auto doc = [](const char* path, const char* type) {
    return Json{{"posting_id", "p"}, {"relative_path", path}, {"doc_type", type}};
  };
  // Path b is on both sides, leaving a here (1) and c and d on the peer (2).
  EXPECT_EQ(posting_differing_fields({doc("a", "cv"), doc("b", "cv")}, {doc("b", "cv"), doc("c", "cv"), doc("d", "cv")}),
            (Names{"documents (1 only here)", "documents (2 only on peer)"}));
  // With the same documents on both sides, the order is compared as a last distinction and named
  // as such.
  EXPECT_EQ(posting_differing_fields({doc("a", "cv"), doc("b", "cv")}, {doc("b", "cv"), doc("a", "cv")}),
            (Names{"documents (order only)"}));
  // Documents are paired by path: both types differ, yet the field is named once.
  EXPECT_EQ(posting_differing_fields({doc("a", "cv"), doc("b", "cv")}, {doc("a", "letter"), doc("b", "other")}),
            (Names{"documents.doc_type"}));
  EXPECT_EQ(posting_differing_fields({doc("a", "cv")}, {doc("a", "cv")}), Names{});
}

TEST(SyncRecords, ConflictDescriptionsAndTheCapOfTen) {
  // The final flag adds the bracketed ending; with false, as in the next conflict, the text stops
  // after the winner.
  db::SyncConflict c{"fact", "f1", {"statement", "updated_at"}, "peer", true};
  EXPECT_EQ(c.describe(), "fact f1 differs in [statement, updated_at]; peer wins (peer's version written here)");
  c = {"posting", "p1", {}, "this device", false};
  EXPECT_EQ(c.describe(), "posting p1 differs in []; this device wins");
  std::vector<db::SyncConflict> list;
  // Ids 0 to 10 are pushed. The eleventh is dropped rather than pushing out the oldest, so the
  // last one kept is "9".
  for (int i = 0; i < 11; ++i) db::push_conflict_detail(list, {"fact", std::to_string(i), {}, "peer", true});
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.back().id, "9");
}

}  // namespace
