// Products and sums stay separate roundings, as in the in-memory matrix scan.
#pragma GCC optimize("fp-contract=off")

#include "db/search/vector_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "db/search/chunk_rows.hpp"
#include "db/search/search_filters.hpp"
#include "db/search/search_rows.hpp"
#include "db/core/store_support.hpp"
#include "db/search/keyword_index.hpp"
#include "db/search/vector_index.hpp"
#include "embedding/embedder.hpp"

namespace db {

namespace {

// A row of the table scan that met the threshold. It owns copies of the column texts, because the
// best rows are known only after the last step, when the statement has moved past them.
struct VectorCandidate {
  std::string chunk_id;
  std::string content;
  std::optional<std::string> source_file;
  std::string created_at;
  float similarity = 0;
};

// A NaN stored as a number passes through here unchanged, so both callers deal with it themselves.
double similarity_of(const util::Json& hit) {
  auto it = hit.find("vector_similarity");
  if (it == hit.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// `stmt` is the row look-up, prepared once for all the hits of a search.
DbResult<util::Json> fetch_hit(Statement& stmt, std::int64_t rowid, float similarity) {
  // SQLite refuses to bind to a statement that is mid-run, so from the second hit on the reset has
  // to come first.
  VTRY_VOID(stmt.reset());
  VTRY_VOID(stmt.bind(1, rowid));
  // No row for this id gives a null Json, which the caller drops without failing the search.
  if (!VTRY(stmt.step())) return util::Json();
  auto hit = VTRY(hit_from_row(stmt, "vector_similarity"));
  hit["vector_similarity"] = static_cast<double>(similarity);
  return hit;
}

float threshold_for(const QueryVector& query) { return query.stand_in ? kExactRepeatThreshold : kSimilarityThreshold; }

// Both ways of reading the rows keep the order of the matches. A match whose row is not found is
// left out and not replaced, so 40 matches with 2 rows missing give 38 hits.
DbResult<std::vector<util::Json>> matches_to_hits(Connection& conn, std::span<const float> query, float threshold,
                                                  ChunkRows* rows) {
  const auto matches = VTRY(vector_index::top_matches(conn, query, threshold, kVectorHitsKept,
                                                      kMinStoredVectorBytes));
  std::vector<util::Json> hits;
  if (matches.empty()) return hits;
  if (rows) {
    std::vector<std::int64_t> rowids;
    rowids.reserve(matches.size());
    for (const auto& match : matches) rowids.push_back(match.rowid);
    const auto found = VTRY(rows->by_rowid(conn, rowids));
    // Entry i of `found` belongs to entry i of `matches`; skipping must not shift the index, or a
    // hit would get another row's similarity.
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) continue;
      auto hit = hit_from_chunk_row(*found[i], "vector_similarity");
      hit["vector_similarity"] = static_cast<double>(matches[i].similarity);
      hits.push_back(std::move(hit));
    }
    return hits;
  }
  auto row = VTRY(conn.prepare("SELECT chunk_id, content, source_file, created_at FROM embeddings WHERE rowid = ?"));
  for (const auto& match : matches) {
    auto hit = VTRY(fetch_hit(row, match.rowid, match.similarity));
    if (!hit.is_null()) hits.push_back(std::move(hit));
  }
  return hits;
}

// One read snapshot for the change check, the matrix and the hit rows; a
// savepoint, so it also nests inside a caller's transaction.
DbResult<std::vector<util::Json>> search_in_memory(Connection& conn, const QueryVector& query, ChunkRows* rows) {
  VTRY_VOID(conn.exec("SAVEPOINT vector_stage"));
  // The result is kept whole instead of unwrapped with VTRY: an early return here would leave the
  // savepoint open on the connection.
  auto hits = matches_to_hits(conn, query.values, threshold_for(query), rows);
  // ROLLBACK TO undoes the work but keeps the savepoint, so the RELEASE is needed after a failure
  // too. The results of both are ignored, so the caller sees the first error.
  if (!hits) (void)conn.exec("ROLLBACK TO vector_stage");
  (void)conn.exec("RELEASE vector_stage");
  return hits;
}

}  // namespace

const QueryEmbedder& default_query_embedder() {
  // Built on the first call and kept until the program ends, so the reference can serve as a
  // default argument.
  static const QueryEmbedder embed = [](std::string_view text) {
    auto embedded = embedding::embed_text_marked(text);
    return QueryVector(std::move(embedded.vector), embedded.stand_in);
  };
  return embed;
}

// For (3, 4) and (4, 3) the sums are 24, 25 and 25, giving 24 / 5 / 5 = 0.96. Float addition
// depends on its order: summing in another one can change the last bits, and with them whether a
// row meets the threshold.
std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  float dot = 0.0f, aa = 0.0f, bb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return vector_index::finish_cosine(dot, aa, bb);
}

namespace {

// Stable, highest similarity first.
void sort_vector_candidates(std::vector<VectorCandidate>& candidates) {
  // finish_cosine never returns NaN, so a plain `>` is a valid order here, unlike in the sort of
  // finished hits further down.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const VectorCandidate& a, const VectorCandidate& b) { return a.similarity > b.similarity; });
}

}  // namespace

bool load_vectors_in_background(const std::string& db_path) {
  // The keyword index is loaded beside the vectors; searches use the
  // full-text statement until it is there.
  (void)keyword_index::load_in_background(db_path);
  // Only the outcome of the vector load is reported; that of the keyword load is dropped.
  return vector_index::load_in_background(db_path, kMinStoredVectorBytes);
}

DbResult<std::vector<util::Json>> vector_similarity_search(Connection& conn, std::string_view trimmed_query,
                                                           const QueryEmbedder& embed, ChunkRows* rows) {
  const QueryVector query = embed(trimmed_query);
  // This tests for success, not for hits: an empty list is a full answer and is returned. Only an
  // error leads to the scan, which gets the vector already made, so the text is not embedded
  // twice.
  if (auto hits = search_in_memory(conn, query, rows)) return hits;
  // The matrix could not be used (for example a read-only file that cannot
  // take its change counters): the scan gives the same answer, or the error.
  return vector_similarity_scan(conn, trimmed_query, [&](std::string_view) { return query; });
}

DbResult<std::vector<util::Json>> vector_similarity_scan(Connection& conn, std::string_view trimmed_query,
                                                         const QueryEmbedder& embed) {
  const QueryVector embedded = embed(trimmed_query);
  const std::vector<float>& query = embedded.values;
  const float threshold = threshold_for(embedded);
  auto stmt = VTRY(conn.prepare(
      "SELECT chunk_id, content, source_file, created_at, embedding FROM embeddings WHERE embedding IS NOT NULL "
      "AND length(embedding) >= ?"));
  VTRY_VOID(stmt.bind(1, static_cast<std::int64_t>(kMinStoredVectorBytes)));
  std::vector<VectorCandidate> candidates;
  while (VTRY(stmt.step())) {
    VTRY_VOID(check_hit_columns(stmt));
    // length() also counts the characters of a text value, so long text gets past the WHERE
    // clause. It ends the scan with an error, while a blob of an unsuitable length is merely
    // skipped below.
    if (stmt.column_type(4) != SQLITE_BLOB) return std::unexpected(DbError::query(column_type_error(stmt, 4)));
    const auto stored = embedding::decode_embedding(stmt.column_blob(4));
    if (!stored || stored->size() != query.size() || query.empty()) continue;
    const auto sim = cosine_similarity(query, *stored);
    // A similarity equal to the threshold is kept.
    if (!sim || *sim < threshold) continue;
    candidates.push_back(
        {stmt.column_text(0), stmt.column_text(1), stmt.column_optional_text(2), stmt.column_text(3), *sim});
  }
  sort_vector_candidates(candidates);
  // The cut must follow the sort; before it, the first 40 rows in table order would win. Only the
  // rows left are turned into hits.
  if (candidates.size() > kVectorHitsKept) candidates.resize(kVectorHitsKept);
  std::vector<util::Json> hits;
  for (auto& c : candidates) {
    auto hit = classify_document_type(std::move(c.chunk_id), std::move(c.content), std::move(c.source_file),
                                      std::move(c.created_at), "vector_similarity");
    hit["vector_similarity"] = static_cast<double>(c.similarity);
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Three outcomes: an error, an empty optional when the chunk is absent or has no vector, and the
// bytes. A value that is not a blob counts as an error.
SqlResult<std::optional<std::vector<std::uint8_t>>> read_chunk_embedding(Connection& conn,
                                                                         std::string_view chunk_id) {
  auto stmt = VTRY(conn.prepare(
      "SELECT embedding FROM embeddings WHERE chunk_id = ? AND embedding IS NOT NULL AND length(embedding) > 0"));
  VTRY_VOID(stmt.bind(1, std::string(chunk_id)));
  auto row = VTRY(stmt.step());
  if (!row) return std::optional<std::vector<std::uint8_t>>{};
  if (stmt.column_type(0) != SQLITE_BLOB) {
    return std::unexpected(SqliteError{SQLITE_MISMATCH, column_type_error(stmt, 0)});
  }
  return std::optional<std::vector<std::uint8_t>>(stmt.column_blob(0));
}

void annotate_vector_similarity(Connection& conn, std::string_view trimmed_query, std::vector<util::Json>& hits,
                                const QueryEmbedder& embed, ChunkRows* rows) {
  const QueryVector embedded = embed(trimmed_query);
  const std::vector<float>& query = embedded.values;
  std::vector<std::size_t> wanted;
  std::vector<std::string> ids;
  // `wanted` and `ids` grow together: ids[k] is the chunk id of hits[wanted[k]]. Hits that already
  // carry a similarity keep it.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto& hit = hits[i];
    if (!hit.is_object() || hit.contains("vector_similarity")) continue;
    auto id = hit.find("chunk_id");
    if (id == hit.end() || !id->is_string()) continue;
    wanted.push_back(i);
    ids.push_back(id->get<std::string>());
  }
  if (wanted.empty()) return;
  auto annotate = [&](util::Json& hit, const std::vector<float>& stored) {
    float sim = 0.0f;
    if (!query.empty() && stored.size() == query.size()) sim = cosine_similarity(query, stored).value_or(0.0f);
    if (embedded.stand_in && sim < kExactRepeatThreshold) sim = 0.0f;  // the keywords alone rank
    hit["vector_similarity"] = static_cast<double>(sim);
  };
  // The rows the keyword stage read are held with their vectors.
  if (rows) {
    // If this look-up fails, the table is read chunk by chunk below. If it succeeds, that is
    // final: hits without a row or vector stay without a similarity, which the later sort reads as
    // 0.
    if (auto found = rows->by_chunk_id(conn, ids)) {
      for (std::size_t k = 0; k < wanted.size(); ++k) {
        const auto& row = (*found)[k];
        if (row && row->vector) annotate(hits[wanted[k]], *row->vector);
      }
      return;
    }
  }
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    auto bytes = read_chunk_embedding(conn, ids[k]);
    // The first test is a failed read, the second a chunk without a vector; either skips just this
    // hit.
    if (!bytes || !*bytes) continue;
    const auto stored = embedding::decode_embedding(**bytes);
    if (!stored) continue;
    annotate(hits[wanted[k]], *stored);
  }
}

namespace {

// Stable, highest vector_similarity first (missing or non-numeric reads as 0).
void sort_results_by_vector_similarity(std::vector<util::Json>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const util::Json& a, const util::Json& b) {
    // NaN never orders before anything, so the comparison stays a strict weak order.
    const double x = similarity_of(a), y = similarity_of(b);
    // NaN goes last: NaN, 0.2, 0.9 becomes 0.9, 0.2, NaN.
    return !std::isnan(x) && (std::isnan(y) ? true : x > y);
  });
}

}  // namespace

// The sort uses the unrounded similarity, so 0.704 stays ahead of 0.701 although both score 70.
std::vector<util::Json> order_semantic_results(std::vector<util::Json> hits) {
  if (hits.size() >= 2) sort_results_by_vector_similarity(hits);
  for (auto& hit : hits) {
    const double scaled = similarity_of(hit) * 100.0;
    std::int64_t score = 0;
    // Converting NaN or an out-of-range double to an integer is undefined, so these cases come
    // before the cast. The limit is 2^63, the first double above the largest int64, hence `>=`.
    if (std::isnan(scaled)) {
      score = 0;
    } else if (scaled >= 9.2233720368547758e18) {
      score = std::numeric_limits<std::int64_t>::max();
    } else if (scaled <= -9.2233720368547758e18) {
      score = std::numeric_limits<std::int64_t>::min();
    } else {
      // Halves round away from zero: 0.125 gives 13, -0.125 gives -13.
      score = static_cast<std::int64_t>(std::round(scaled));
    }
    hit["relevance_score"] = score;
  }
  return hits;
}

}  // namespace db
