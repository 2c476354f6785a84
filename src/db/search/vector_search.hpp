#pragma once
// The semantic side of the chunk search: chunks whose stored vector is close
// to the query's (cosine at least 0.35, best 40), the similarity of keyword
// hits, and the order and score of semantic results.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db {

class ChunkRows;

// A query's vector. A stand-in vector (the embedder's hash fallback, no
// model) carries no meaning beyond equality, so the semantic side then counts
// only exact repeats and the ranking stays with the keywords.
struct QueryVector {
  QueryVector(std::vector<float> v, bool is_stand_in = false) : values(std::move(v)), stand_in(is_stand_in) {}
  std::vector<float> values;
  bool stand_in = false;
};

// Turns a (trimmed) query into its vector. The search uses
// embedding::embed_text_marked; tests and benchmarks pass vectors of their own.
using QueryEmbedder = std::function<QueryVector(std::string_view)>;
const QueryEmbedder& default_query_embedder();

// The vector stage: hits tagged "vector_similarity", each with its
// vector_similarity. Scans the in-memory matrix of the database.
// Starts loading the chunk vectors of `db_path` into memory in the background,
// so the first search after a start answers from its keywords at once instead
// of waiting for the load; later searches use the vectors.
bool load_vectors_in_background(const std::string& db_path);

// `rows`, when given, are the caller's snapshot's (chunk_rows.hpp), read
// from memory where they can be.
DbResult<std::vector<util::Json>> vector_similarity_search(Connection& conn, std::string_view trimmed_query,
                                                           const QueryEmbedder& embed = default_query_embedder(),
                                                           ChunkRows* rows = nullptr);

// Gives hits without a vector_similarity their similarity to the query (no
// threshold; 0 for vectors of another length or a zero norm; with a stand-in
// query vector 0 for anything but an exact repeat). Never fails.
void annotate_vector_similarity(Connection& conn, std::string_view trimmed_query, std::vector<util::Json>& hits,
                                const QueryEmbedder& embed = default_query_embedder(), ChunkRows* rows = nullptr);

// Sorts and adds relevance_score = round(100 x similarity).
std::vector<util::Json> order_semantic_results(std::vector<util::Json> hits);

// For tests: not for other modules.

inline constexpr std::size_t kMinStoredVectorBytes = 1536;
inline constexpr float kSimilarityThreshold = 0.35f;
// With stand-in vectors only a repeat of the very text scores this high.
inline constexpr float kExactRepeatThreshold = 0.9999f;
inline constexpr std::size_t kVectorHitsKept = 40;

// Single-precision cosine of two vectors of equal, non-zero length, clamped
// to [-1, 1]; none for a squared norm at or below the float epsilon.
std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b);

// The same stage reading every stored vector from the table, row by row.
DbResult<std::vector<util::Json>> vector_similarity_scan(Connection& conn, std::string_view trimmed_query,
                                                         const QueryEmbedder& embed = default_query_embedder());

// The stored vector bytes of a chunk, or none.
SqlResult<std::optional<std::vector<std::uint8_t>>> read_chunk_embedding(Connection& conn,
                                                                         std::string_view chunk_id);

}  // namespace db
