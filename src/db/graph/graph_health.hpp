#pragma once
// The read-only graph health report: totals, orphan entities, likely duplicate
// entities, predicate variants and entities without useful metadata.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// A group of at least two similar strings: positions in the input, ascending.
struct NameCluster {
  std::vector<std::size_t> members;
  double max_similarity = 0.0;
};

DbResult<util::Json> get_graph_health(const std::string& db_path);

// For tests: not for other modules.
// Groups strings whose lower-cased forms reach `threshold`, transitively
// (union-find over every pair). Clusters are ordered by their first member.
std::vector<NameCluster> cluster_similar_names(const std::vector<std::string>& names, double threshold);
// The root of `position`'s tree, compressing the path on the way.
std::size_t union_find_root(std::vector<std::size_t>& parent, std::size_t position);
// The thin-metadata verdict for an entity that is not a file stub.
bool is_thin_metadata(const std::optional<std::string>& metadata);

}  // namespace db
