/*
 * Checks the graph health report and the pure functions behind it: judging metadata as thin and
 * clustering similar names. The report tests fill a small graph and compare counts, orphans,
 * duplicate clusters and predicate variants with values worked out by hand. A further test runs
 * the ways an entity can disappear one after another and checks that the relationship count stays
 * in step with the entities.
 */
#include "db/graph/graph_health.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "db/files/removal.hpp"
#include "db/graph/graph_edits.hpp"
#include "db/graph/graph_links.hpp"
#include "db/graph/label_snapping.hpp"
#include "support/graph_test_support.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

TEST(ThinMetadata, Verdicts) {
  struct Case {
    std::optional<std::string> metadata;
    bool thin;
  };
  // Blank text and valid JSON other than a non-empty object are thin. Text that does not parse,
  // such as word or the cut-off object, is not thin, because it still holds something.
  const Case cases[] = {
      {std::nullopt, true}, {"{}", true},  {R"({"a":1})", false}, {"null", true},  {"42", true},
      {"[]", true},         {R"("x")", true}, {"", true},          {"   ", true},   {"word", false},
      {" \t{}\r\n", true},  {"{\"a\":", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_thin_metadata(c.metadata), c.thin) << c.metadata.value_or("NULL");
}

TEST(ClusterSimilarNames, TransitiveClustersWithTheirBestPair) {
  // "abcdefgh" ~ "abcdefgx" ~ "abcdefxy" but the two ends are further apart.
  const std::vector<std::string> names{"abcdefgh", "zzz", "ABCDEFGX", "abcdefxy", "Alice", "Alicia"};
  auto clusters = db::cluster_similar_names(names, 0.93);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].members, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_NEAR(clusters[0].max_similarity, 0.95, 1e-9);
  EXPECT_LT(db::jaro_winkler("abcdefgh", "abcdefxy"), 0.93);

  auto empties = db::cluster_similar_names({"", "x", ""}, 0.9);
  ASSERT_EQ(empties.size(), 1u);
  EXPECT_EQ(empties[0].members, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(empties[0].max_similarity, 1.0);

  // The chain 0, 1, 2, 3 ends at 3, its own parent. The lookup also points each entry it passed
  // straight at that root.
  std::vector<std::size_t> parent{1, 2, 3, 3};
  EXPECT_EQ(db::union_find_root(parent, 0), 3u);
  EXPECT_EQ(parent, (std::vector<std::size_t>{3, 3, 3, 3}));
}

class GraphHealthTest : public test_support::GraphTest {};

TEST_F(GraphHealthTest, EmptyGraphReportsOnlyTheProfile) {
  auto report = db::get_graph_health(db_path_);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(util::dump_json(*report),
            R"({"total_entities":1,"total_entities_excluding_stubs":1,"total_relationships":0,"total_predicates":0,)"
            R"("orphan_entity_count":1,"orphan_entities":[{"entity_id":"profile-default","entity_type":"User_Profile",)"
            R"("display_name":"My Profile"}],"possible_duplicate_cluster_count":0,"possible_duplicate_clusters":[],)"
            R"("predicate_variance_count":0,"predicate_variance":[],"thin_metadata_count":1,"thin_metadata_entities":)"
            R"([{"entity_id":"profile-default","entity_type":"User_Profile","display_name":"My Profile"}]})");
}

TEST_F(GraphHealthTest, OrphansDuplicatesVariantsAndThinEntities) {
  // Gives the profile some content so that it no longer counts as thin.
  exec(R"(UPDATE entities SET metadata = '{"role":"x"}' WHERE entity_id = 'profile-default')");
  insert_entity("org-1", "Organization", "Acme Corp", R"({"a":1})");
  insert_entity("org-2", "Organization", "ACME Corp.", R"({"a":1})");
  insert_entity("org-3", "Organization", "Acme Corporation", R"({"a":1})");
  insert_entity("co-1", "Company", "Acme Corp", R"({"a":1})");
  insert_entity("p-1", "Person", "Alice", R"({"a":1})");
  insert_entity("p-2", "Person", "Alicia", R"({"a":1})");
  insert_entity("file:/v/a.pdf", "Data_Source", "a.pdf");
  insert_entity("file:/v/b.pdf", "Data_Source", "a.pdf");
  insert_triple("t1", "profile-default", "HAS_SKILL", "p-1");
  insert_triple("t2", "p-2", "HAS_SKILLS", "p-2");
  insert_triple("t3", "org-1", "WORKS_FOR", "file:/v/a.pdf");
  insert_triple("t4", "org-1", "WORKS_AT", "org-1");

  auto report = db::get_graph_health(db_path_);
  ASSERT_TRUE(report.has_value()) << db::db_error_message(report.error());
  const Json& r = *report;
  EXPECT_EQ(r["total_entities"], 9);
  EXPECT_EQ(r["total_entities_excluding_stubs"], 7);
  EXPECT_EQ(r["total_relationships"], 4);
  EXPECT_EQ(r["total_predicates"], 4);
  std::string orphans;
  for (const auto& o : r["orphan_entities"]) orphans += o["entity_id"].get<std::string>() + " ";
  // The self-link of p-2 is enough to keep it off this list. Data_Source rows can be orphans,
  // although they are left out of the second total and of the thin count.
  EXPECT_EQ(orphans, "org-2 org-3 co-1 file:/v/b.pdf ");
  EXPECT_EQ(r["thin_metadata_count"], 0);
  // co-1 shares a name with org-1 but not its type, and the two files named a.pdf form no cluster
  // either. The best pair is Acme Corp and ACME Corp., equal apart from case and the full stop, at
  // 0.98.
  ASSERT_EQ(r["possible_duplicate_cluster_count"], 1);
  const Json& cluster = r["possible_duplicate_clusters"][0];
  EXPECT_EQ(cluster["entity_type"], "Organization");
  EXPECT_EQ(util::dump_json(cluster["entities"]),
            R"([{"entity_id":"org-1","display_name":"Acme Corp"},{"entity_id":"org-2","display_name":"ACME Corp."},)"
            R"({"entity_id":"org-3","display_name":"Acme Corporation"}])");
  EXPECT_NEAR(cluster["max_similarity"].get<double>(), 0.98, 1e-9);
  ASSERT_EQ(r["predicate_variance_count"], 1);
  EXPECT_EQ(util::dump_json(r["predicate_variance"][0]["predicates"]), R"(["HAS_SKILL","HAS_SKILLS"])");
}

// The report counts every stored relationship; the Knowledge Graph page counts those whose two ends
// it lists. They agree only while no relationship outlives one of its ends, whichever way an entity
// goes.
TEST_F(GraphHealthTest, NoRelationshipOutlivesAnEnd) {
  insert_entity("ann", "Person", "Ann");
  insert_entity("anne", "Person", "Anne");
  insert_entity("acme", "Organization", "Acme");
  // Has to come before t3, which names an entity for this file that no insert here creates. The
  // link it adds and the three triples make the 4 relationships expected at first.
  ASSERT_TRUE(db::ensure_attended_link(db_path_, "/v/cv.pdf").has_value());
  insert_triple("t1", "ann", "WORKS_AT", "acme");
  insert_triple("t2", "anne", "KNOWS", "ann");
  insert_triple("t3", "acme", "MENTIONED_IN", "file:/v/cv.pdf");

  const std::string dangling =
      "SELECT COUNT(*) FROM knowledge_graph WHERE subject_id NOT IN (SELECT entity_id FROM entities) OR object_id "
      "NOT IN (SELECT entity_id FROM entities)";
  struct Step {
    const char* what;
    std::function<bool()> run;
    int relationships_left;
  };
  // Each step builds on the one before, so their order matters. The merge turns t2 into a link
  // from ann to herself and keeps all 4. Removing the file takes t3 and the attended link, leaving
  // 2, and deleting acme takes t1.
  const Step steps[] = {
      {"a direct deletion of a named entity is refused",
       [&] { return !open().exec("DELETE FROM entities WHERE entity_id = 'acme'").has_value(); }, 4},
      {"merge", [&] { return db::merge_entities(db_path_, "anne", "ann").has_value(); }, 4},
      {"file removal", [&] { return db::remove_file_from_index(db_path_, "/v/cv.pdf").has_value(); }, 2},
      {"entity deletion", [&] { return db::delete_entity(db_path_, "acme", false).has_value(); }, 1},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.run()) << step.what;
    EXPECT_EQ(scalar(dangling), "0") << step.what;
    auto report = db::get_graph_health(db_path_);
    ASSERT_TRUE(report.has_value()) << step.what;
    EXPECT_EQ((*report)["total_relationships"], step.relationships_left) << step.what;
  }
  EXPECT_EQ(triples(), "ann|KNOWS|ann|1.0");
}

TEST_F(GraphHealthTest, NullObjectFailsTheReport) {
  // The table accepts a missing object, but the report does not skip such a row: the whole call
  // fails with a query error.
  exec("INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES ('t', 'profile-default', "
       "'P', NULL)");
  auto report = db::get_graph_health(db_path_);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, db::DbError::Kind::Query);
}

}  // namespace
