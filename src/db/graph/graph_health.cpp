/*
 * Builds the health report from a scan of the entities, the set of ids used in triples, and the
 * distinct predicates. cluster_similar_names serves two sections: it joins similar strings by
 * union-find and returns positions, which the callers turn back into entity rows or predicate
 * labels. File stubs count in the total and can be orphans, but are left out of the duplicate and
 * thin-metadata checks.
 */
#include "db/graph/graph_health.hpp"

#include <map>
#include <set>

#include "db/graph/entities.hpp"
#include "db/graph/graph_support.hpp"
#include "db/graph/label_snapping.hpp"
#include "util/text.hpp"

namespace db {

using util::Json;

namespace {

// An entity row as the report reads it.
struct EntityRow {
  std::string entity_id;
  std::string entity_type;
  std::string display_name;
  // Empty when the column is NULL, which is_thin_metadata treats as thin.
  std::optional<std::string> metadata;
};

constexpr std::string_view kFileStubType = "Data_Source";

Json entity_summary(const EntityRow& row) {
  Json out = Json::object();
  out["entity_id"] = row.entity_id;
  out["entity_type"] = row.entity_type;
  out["display_name"] = row.display_name;
  return out;
}

// JSON's own white space around a value: space, tab, line feed, carriage return.
bool parses_as_json(const std::string& text, Json& value) {
  // On a failed parse the caller's value is left untouched.
  auto parsed = util::parse_json(text);
  if (!parsed) return false;
  value = std::move(*parsed);
  return true;
}

}  // namespace

// The first loop finds the root, the second points each node passed straight at it. With parents
// {1, 2, 2}, position 0 has root 2 and the parents become {2, 2, 2}. The position must be within
// the vector, and each chain must end in an element that is its own parent.
std::size_t union_find_root(std::vector<std::size_t>& parent, std::size_t position) {
  std::size_t root = position;
  while (parent[root] != root) root = parent[root];
  while (parent[position] != root) {
    // Saved first, because the next line overwrites the only way onward.
    const std::size_t next = parent[position];
    parent[position] = root;
    position = next;
  }
  return root;
}

std::vector<NameCluster> cluster_similar_names(const std::vector<std::string>& names, double threshold) {
  const std::size_t n = names.size();
  std::vector<std::string> lowered;
  lowered.reserve(n);
  for (const auto& name : names) lowered.push_back(util::to_lower(name));
  std::vector<std::size_t> parent(n);
  // Each name starts as the root of its own tree.
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  // One position is enough, since both names of a pair end up under the same root.
  struct Pair {
    std::size_t i;
    double similarity;
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s = jaro_winkler(lowered[i], lowered[j]);
      if (s >= threshold) {
        const std::size_t ri = union_find_root(parent, i);
        const std::size_t rj = union_find_root(parent, j);
        if (ri != rj) parent[ri] = rj;
        // Recorded even when the two were already joined, because this pair may be the most
        // similar of its cluster.
        pairs.push_back({i, s});
      }
    }
  }
  std::map<std::size_t, NameCluster> groups;  // by root
  // Needed because a root is not always the first member. Clusters {0, 3} with root 3 and {1, 2}
  // with root 2 would come out of the map in the wrong order.
  std::vector<std::size_t> order;              // roots by first member
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t root = union_find_root(parent, i);
    auto [it, inserted] = groups.try_emplace(root);
    if (inserted) order.push_back(root);
    it->second.members.push_back(i);
  }
  // Waits until all joins are done, as a root found earlier may since have been placed under
  // another.
  for (const auto& pair : pairs) {
    auto& cluster = groups[union_find_root(parent, pair.i)];
    if (pair.similarity > cluster.max_similarity) cluster.max_similarity = pair.similarity;
  }
  std::vector<NameCluster> out;
  for (const std::size_t root : order) {
    auto& cluster = groups[root];
    if (cluster.members.size() < 2) continue;
    // With a positive threshold a cluster holds a pair scoring above zero, so this only applies to
    // a threshold of zero or less.
    if (cluster.max_similarity == 0.0) cluster.max_similarity = threshold;
    out.push_back(std::move(cluster));
  }
  return out;
}

namespace {

// Clusters of display names (Jaro-Winkler >= 0.9) within each entity type.
// Types come in first-seen order and clusters by their first member.
Json possible_duplicate_entities(const std::vector<EntityRow>& rows) {
  std::vector<std::string> types;
  std::map<std::string, std::vector<std::size_t>> by_type;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto [it, inserted] = by_type.try_emplace(rows[i].entity_type);
    if (inserted) types.push_back(rows[i].entity_type);
    it->second.push_back(i);
  }
  Json out = Json::array();
  for (const auto& type : types) {
    const auto& positions = by_type[type];
    if (positions.size() < 2) continue;
    std::vector<std::string> names;
    for (const std::size_t p : positions) names.push_back(rows[p].display_name);
    for (const auto& cluster : cluster_similar_names(names, kNameSimilarityThreshold)) {
      Json entities = Json::array();
      for (const std::size_t member : cluster.members) {
        // Two steps of indexing: a member is a place in names, which runs parallel to positions,
        // and positions holds the row. With positions {0, 3, 7}, member 1 is row 3.
        const auto& row = rows[positions[member]];
        Json e = Json::object();
        e["entity_id"] = row.entity_id;
        e["display_name"] = row.display_name;
        entities.push_back(std::move(e));
      }
      Json c = Json::object();
      c["entity_type"] = type;
      c["entities"] = std::move(entities);
      c["max_similarity"] = cluster.max_similarity;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The predicates must be the same vector, in the same order, that was clustered.
Json predicate_cluster_to_json(const NameCluster& cluster, const std::vector<std::string>& predicates) {
  Json members = Json::array();
  for (const std::size_t m : cluster.members) members.push_back(predicates[m]);
  Json out = Json::object();
  out["predicates"] = std::move(members);
  out["max_similarity"] = cluster.max_similarity;
  return out;
}

// Clusters of predicates (Jaro-Winkler >= 0.92).
Json predicate_clusters(const std::vector<std::string>& predicates) {
  Json out = Json::array();
  for (const auto& cluster : cluster_similar_names(predicates, kLabelSnapThreshold)) {
    out.push_back(predicate_cluster_to_json(cluster, predicates));
  }
  return out;
}

}  // namespace

// JSON counts as useful only as a non-empty object, so "{}", "[]" and "42" are thin. Text that is
// not JSON is thin only when blank, so "see notes" is not.
bool is_thin_metadata(const std::optional<std::string>& metadata) {
  if (!metadata) return true;
  Json value;
  if (parses_as_json(*metadata, value)) return !value.is_object() || value.empty();
  return util::trim(*metadata).empty();
}

DbResult<Json> get_graph_health(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));

  std::vector<EntityRow> rows;
  {
    auto stmt = VTRY(prepare_bound(conn, "SELECT entity_id, entity_type, display_name, metadata FROM entities"));
    for (;;) {
      auto row = stmt.step();
      if (!row || !*row) break;  // a failing scan ends here with the rows read so far
      bool readable = true;
      for (int col = 0; col < 3; ++col) readable = readable && stmt.column_type(col) == kSqlText;
      const int meta = stmt.column_type(3);
      readable = readable && (meta == kSqlText || meta == kSqlNull);
      // A row with an unexpected column type is left out of the whole report, totals included.
      if (!readable) continue;
      rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_optional_text(3)});
    }
  }

  // Unlike the entity scan, this one gives up on any error: an incomplete set would list linked
  // entities as orphans.
  std::set<std::string> connected;
  {
    auto stmt =
        VTRY(prepare_bound(conn, "SELECT subject_id FROM knowledge_graph UNION SELECT object_id FROM knowledge_graph"));
    for (;;) {
      auto row = VTRY(stmt.step());
      if (!row) break;
      if (stmt.column_type(0) != kSqlText) {
        return std::unexpected(DbError::query("Invalid column type Null at index: 0, name: subject_id"));
      }
      connected.insert(stmt.column_text(0));
    }
  }

  Json orphans = Json::array();
  Json thin = Json::array();
  std::vector<EntityRow> non_stubs;
  for (const auto& row : rows) {
    // Tested before the stub check below, so file stubs without triples are listed too.
    if (!connected.contains(row.entity_id)) orphans.push_back(entity_summary(row));
    if (row.entity_type == kFileStubType) continue;
    if (is_thin_metadata(row.metadata)) thin.push_back(entity_summary(row));
    non_stubs.push_back(row);
  }
  Json duplicates = possible_duplicate_entities(non_stubs);

  auto predicates = VTRY(query_strings(conn, "SELECT DISTINCT predicate FROM knowledge_graph"));
  Json variance = predicate_clusters(predicates);
  auto relationships = VTRY(query_int(conn, "SELECT COUNT(*) FROM knowledge_graph"));

  Json report = Json::object();
  report["total_entities"] = rows.size();
  report["total_entities_excluding_stubs"] = non_stubs.size();
  report["total_relationships"] = relationships;
  report["total_predicates"] = predicates.size();
  // Each count is read before its array is moved into the report on the following line; afterwards
  // the size would be lost.
  report["orphan_entity_count"] = orphans.size();
  report["orphan_entities"] = std::move(orphans);
  report["possible_duplicate_cluster_count"] = duplicates.size();
  report["possible_duplicate_clusters"] = std::move(duplicates);
  report["predicate_variance_count"] = variance.size();
  report["predicate_variance"] = std::move(variance);
  report["thin_metadata_count"] = thin.size();
  report["thin_metadata_entities"] = std::move(thin);
  return report;
}

}  // namespace db
