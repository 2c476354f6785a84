#pragma once
// The one search over the chunk store: keyword stages (full-text bm25, else
// any-term, else whole phrase), the file-name supplement for queries naming a
// known person, the vector stage; merged without duplicates, filtered, marked
// with provenance and ranked.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/core/error.hpp"
#include "db/search/search_filters.hpp"
#include "db/core/sqlite.hpp"
#include "db/search/chunk_rows.hpp"
#include "db/search/vector_search.hpp"
#include "util/json.hpp"

namespace db {

// Whether every hit carries its file's date_modified, or the caller reads
// them (add_file_times) for the hits it shows. Date filters read them anyway.
enum class FileTimes { EveryHit, Later };

// The hits in final order, or one object {message, query, search_type "none",
// mode, filters_applied} when nothing is left; empty for a blank query.
DbResult<std::vector<util::Json>> hybrid_search(const std::string& db_path, std::string_view query,
                                                const SearchFilters& filters,
                                                const QueryEmbedder& embed = default_query_embedder(),
                                                FileTimes file_times = FileTimes::EveryHit);

// A search as hybrid_search answers it, with the read transaction it answered
// in still open and the rows of that snapshot it read: a tool call's next
// steps read on the same connection what the search saw, from the pages it
// already decrypted, instead of a connection of their own after every commit.
struct SearchInSnapshot {
  std::vector<util::Json> hits;
  Transaction snapshot;  // commit (or drop) once the caller has read
  ChunkRows rows;
};
// On `conn`, which must outlive the answer.
DbResult<SearchInSnapshot> hybrid_search_in_snapshot(Connection& conn, std::string_view query,
                                                     const SearchFilters& filters,
                                                     const QueryEmbedder& embed = default_query_embedder(),
                                                     FileTimes file_times = FileTimes::EveryHit);

// The full-text match expression of the keyword stage: the terms, each
// quoted by quote_fts_term, joined by OR.
std::string full_text_expression(const std::vector<std::string>& terms);

// For tests: not for other modules.

// Lower-case words of the query, trimmed of leading and trailing punctuation
// (letters, numbers, "_" and "-" stay), two bytes or longer, without repeats.
std::vector<std::string> extract_query_terms(std::string_view query);
// Lower-case pieces of two bytes or more, punctuation and repeats kept.
std::vector<std::string> tokenize_query(std::string_view query);
// A term as written into the full-text match expression: bare when it holds
// only letters, numbers and "_", else in double quotes (inner quotes doubled).
std::string quote_fts_term(std::string_view term);

std::vector<util::Json> merge_search_results(std::vector<util::Json> first, std::vector<util::Json> second);
// At most two hits per source file, the first two in order.
std::vector<util::Json> cap_results_per_file(std::vector<util::Json> hits);

}  // namespace db
