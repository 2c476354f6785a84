#pragma once
// The relationship store: triples (subject, predicate, object, confidence) in
// `knowledge_graph`, their JSON form {"triple_id","subject_id","predicate",
// "object_id","confidence_score"}, the predicate rules, and paging over them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db {

// Adds (or replaces) one triple; creates missing endpoint entities and the
// profile entity; the predicate is snapped onto a stored one. Confidence
// defaults to 1.0 and is clamped to [0, 1].
DbResult<util::Json> add_relationship(const std::string& db_path, std::string_view subject_id,
                                      std::string_view predicate, std::string_view object_id,
                                      std::optional<double> confidence);

// Deletes by triple id when one is given (even blank), else by subject,
// predicate and object. Result {"status":"deleted"|"not_found",...}.
DbResult<util::Json> delete_relationship(const std::string& db_path, const std::optional<std::string>& subject,
                                         const std::optional<std::string>& predicate,
                                         const std::optional<std::string>& object,
                                         const std::optional<std::string>& triple_id);

// Stores many triples on one connection: a stored triple is skipped, a bad
// item reported in "errors". Result {"created","errors","relationships"}.
DbResult<util::Json> batch_add_relationships(const std::string& db_path, const std::vector<util::Json>& items);

// Filters of a triple query; an absent or empty field adds no filter.
struct KnowledgeGraphQuery {
  std::optional<std::string> subject{};
  std::optional<std::string> predicate{};
  std::optional<std::string> object{};
  std::optional<std::string> subject_contains{};
  std::optional<std::string> predicate_contains{};
  std::optional<std::string> object_contains{};
};

// The text form the query tool logs:
// KnowledgeGraphQuery { subject: Some("x"), predicate: None, ... }
std::string to_string(const KnowledgeGraphQuery& query);

using TriplePage = std::pair<std::vector<util::Json>, std::uint64_t>;

// One page of all triples in insertion order, and the total. With a subject,
// only the triples of that subject (exact id).
DbResult<TriplePage> browse_triples(const std::string& db_path, std::int64_t limit, std::int64_t offset,
                                    const std::optional<std::string>& subject = std::nullopt);

// One page of the matching triples (ASCII case ignored, the contains filters
// match literally) in insertion order, and their total.
DbResult<TriplePage> query_triples(const std::string& db_path, const KnowledgeGraphQuery& query, std::int64_t limit,
                                   std::int64_t offset);

// For tests: not for other modules.
// Trimmed, upper-cased (full Unicode), spaces to "_"; then 1-64 characters of
// A-Z, 0-9 and "_", or a Query refusal.
DbResult<std::string> validate_predicate(std::string_view raw);

}  // namespace db
