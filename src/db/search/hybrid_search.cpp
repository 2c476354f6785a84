#include "db/search/hybrid_search.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "db/core/store_support.hpp"
#include "db/graph/person_names.hpp"
#include "db/provenance/provenance.hpp"
#include "db/search/chunk_rows.hpp"
#include "db/search/keyword_index.hpp"
#include "db/search/fts_backfill.hpp"
#include "db/search/relevance.hpp"
#include "db/search/search_rows.hpp"
#include "db/search/vector_index.hpp"
#include "util/console.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace db {

namespace {

constexpr std::string_view kChunkColumns = "SELECT chunk_id, content, source_file, created_at";

// The keyword stages build one SQL expression per term and one LIKE pattern
// per term or phrase; the engine refuses expressions deeper than 1,000 and
// patterns longer than 50,000 bytes. A query uses its first terms, each and
// the phrase cut short, so any query is answered.
constexpr std::size_t kMaxQueryTerms = 32;
constexpr std::size_t kMaxTermBytes = 200;
constexpr std::size_t kMaxPhraseBytes = 2'000;
constexpr std::size_t kFullTextHits = 100;

std::vector<std::string> capped_terms(std::vector<std::string> terms) {
  if (terms.size() > kMaxQueryTerms) terms.resize(kMaxQueryTerms);
  for (auto& term : terms) term = std::string(util::cut_at_char_boundary(term, kMaxTermBytes));
  return terms;
}

bool is_term_char(char32_t cp) { return util::is_alphanumeric(cp) || cp == U'_' || cp == U'-'; }

std::string like_pattern(std::string_view text) { return "%" + std::string(text) + "%"; }

std::string terms_text(const std::vector<std::string>& terms) {
  std::string out = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : terms[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

DbResult<std::vector<util::Json>> collect_hits(Statement& stmt, const char* search_type) {
  std::vector<util::Json> hits;
  while (VTRY(stmt.step())) hits.push_back(VTRY(hit_from_row(stmt, search_type)));
  return hits;
}

DbResult<std::vector<util::Json>> full_text_stage(Connection& conn, const std::vector<std::string>& terms,
                                                  ChunkRows& rows) {
  // The in-memory index ranks without reading every match; the statement
  // answers what it cannot (while it loads, phrases).
  // One snapshot for the ranking and the rows it names.
  VTRY_VOID(conn.exec("SAVEPOINT full_text_stage"));
  auto from_index = [&]() -> DbResult<std::optional<std::vector<util::Json>>> {
    auto ranked = VTRY(keyword_index::top_matches(conn, terms, kFullTextHits));
    if (!ranked) return std::optional<std::vector<util::Json>>{};
    std::vector<util::Json> hits;
    if (ranked->empty()) return std::optional(std::move(hits));
    // The hits take the ranking's order; a row gone since is left out.
    std::vector<std::int64_t> rowids;
    rowids.reserve(ranked->size());
    for (const auto& match : *ranked) rowids.push_back(match.rowid);
    const auto found = VTRY(rows.by_rowid(conn, rowids));
    hits.reserve(found.size());
    for (const auto& row : found)
      if (row) hits.push_back(hit_from_chunk_row(*row, "fts_bm25"));
    return std::optional(std::move(hits));
  }();
  (void)conn.exec("RELEASE full_text_stage");
  if (!from_index) return std::unexpected(from_index.error());
  if (*from_index) return std::move(**from_index);
  auto stmt = VTRY(conn.prepare(
      // The best 100 are chosen inside the index first, so only their chunk rows
      // are read, not every matching row's.
      "SELECT e.chunk_id, e.content, e.source_file, e.created_at FROM (SELECT rowid, bm25(embeddings_fts) AS score "
      "FROM embeddings_fts WHERE embeddings_fts MATCH ? ORDER BY score LIMIT 100) AS best JOIN embeddings e ON "
      "e.rowid = best.rowid ORDER BY best.score"));
  VTRY_VOID(stmt.bind(1, full_text_expression(terms)));
  return collect_hits(stmt, "fts_bm25");
}

DbResult<std::vector<util::Json>> keyword_or_stage(Connection& conn, const std::vector<std::string>& terms) {
  std::string score, condition;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) {
      score += " + ";
      condition += " OR ";
    }
    score += "CASE WHEN LOWER(content) LIKE ? THEN 1 ELSE 0 END";
    condition += "LOWER(content) LIKE ?";
  }
  auto stmt = VTRY(conn.prepare(std::string(kChunkColumns) + ", (" + score + ") AS match_score FROM embeddings WHERE " +
                                condition + " ORDER BY match_score DESC, created_at DESC LIMIT 100"));
  int index = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& term : terms) VTRY_VOID(stmt.bind(++index, like_pattern(term)));
  }
  return collect_hits(stmt, "keyword_or");
}

DbResult<std::vector<util::Json>> filename_supplement(Connection& conn, const std::vector<std::string>& terms) {
  std::unordered_set<std::string> files, chunks;
  std::vector<util::Json> hits;
  auto stmt = VTRY(conn.prepare(std::string(kChunkColumns) +
                                " FROM embeddings WHERE LOWER(source_file) LIKE ? ORDER BY source_file "
                                "ASC, rowid ASC"));
  for (const auto& term : terms) {
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind(1, like_pattern(term)));
    while (VTRY(stmt.step())) {
      auto hit = VTRY(hit_from_row(stmt, "filename_match"));
      const std::string file = hit.contains("source_file") ? hit["source_file"].get<std::string>() : "";
      if (!files.insert(file).second) continue;
      if (!chunks.insert(hit["chunk_id"].get<std::string>()).second) continue;
      hits.push_back(std::move(hit));
    }
  }
  return hits;
}

util::Json empty_answer(std::string_view query, const SearchFilters& filters) {
  util::Json answer = util::Json::object();
  answer["message"] = "No chunks found matching query";
  answer["query"] = std::string(query);
  answer["search_type"] = "none";
  answer["mode"] = std::string(search_mode_text(filters.mode));
  answer["filters_applied"] = filters.has_optional_filters();
  return answer;
}

}  // namespace

std::vector<std::string> extract_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (auto piece : util::split_white_space(query)) {
    // Trim leading and trailing characters that are not term characters.
    std::size_t begin = 0, end = piece.size();
    while (begin < end) {
      std::size_t pos = begin;
      if (is_term_char(util::next_code_point(piece, pos))) break;
      begin = pos;
    }
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
      std::size_t pos = start;
      if (is_term_char(util::next_code_point(piece, pos))) break;
      end = start;
    }
    std::string term = util::to_lower(piece.substr(begin, end - begin));
    if (term.size() < 2) continue;
    if (std::find(terms.begin(), terms.end(), term) != terms.end()) continue;
    terms.push_back(std::move(term));
  }
  return terms;
}

std::vector<std::string> tokenize_query(std::string_view query) {
  std::vector<std::string> tokens;
  for (auto piece : util::split_white_space(query)) {
    std::string token = util::to_lower(piece);
    if (token.size() >= 2) tokens.push_back(std::move(token));
  }
  return tokens;
}

std::string quote_fts_term(std::string_view term) {
  bool bare = true;
  std::size_t pos = 0;
  while (pos < term.size()) {
    const char32_t cp = util::next_code_point(term, pos);
    // A "-" is not part of an FTS5 bareword ("q3-report" would be a syntax
    // error), so such terms are quoted like any other punctuation.
    if (!util::is_alphanumeric(cp) && cp != U'_') bare = false;
  }
  if (bare && !term.empty()) return std::string(term);
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string full_text_expression(const std::vector<std::string>& terms) {
  std::string expression;
  for (const auto& term : terms) {
    if (!expression.empty()) expression += " OR ";
    expression += quote_fts_term(term);
  }
  return expression;
}

namespace {

DbResult<std::vector<util::Json>> phrase_search_fallback(Connection& conn, std::string_view trimmed_query) {
  auto stmt = VTRY(conn.prepare(std::string(kChunkColumns) +
                                " FROM embeddings WHERE LOWER(content) LIKE ? ORDER BY created_at DESC "
                                "LIMIT 50"));
  const std::string phrase = util::to_lower(trimmed_query);
  VTRY_VOID(stmt.bind(1, like_pattern(util::cut_at_char_boundary(phrase, kMaxPhraseBytes))));
  return collect_hits(stmt, "phrase_fallback");
}

}  // namespace

std::vector<util::Json> merge_search_results(std::vector<util::Json> first, std::vector<util::Json> second) {
  std::unordered_set<std::string> seen;
  for (const auto& hit : first) {
    auto id = hit.find("chunk_id");
    if (id != hit.end() && id->is_string()) seen.insert(id->get<std::string>());
  }
  for (auto& hit : second) {
    auto id = hit.find("chunk_id");
    if (id == hit.end() || !id->is_string()) continue;
    if (!seen.insert(id->get<std::string>()).second) continue;
    first.push_back(std::move(hit));
  }
  return first;
}

namespace {

void drop_source_code_results(std::vector<util::Json>& hits) {
  std::erase_if(hits, [](const util::Json& hit) {
    auto type = hit.find("document_type");
    return type != hit.end() && type->is_string() && *type == "source_code";
  });
}

std::vector<util::Json> apply_provenance_filter(std::vector<util::Json> hits,
                                                const std::unordered_set<std::string>& derived_paths,
                                                const std::optional<std::string>& provenance, bool include_derived) {
  std::vector<util::Json> kept;
  for (auto& hit : hits) {
    auto source = hit.find("source_file");
    const bool derived = source != hit.end() && source->is_string() &&
                         derived_paths.contains(util::normalize_path(source->get_ref<const std::string&>()));
    const std::string label = derived ? "derived" : "source";
    if (provenance ? label != *provenance : (derived && !include_derived)) continue;
    hit["provenance"] = label;
    kept.push_back(std::move(hit));
  }
  return kept;
}

}  // namespace

std::vector<util::Json> cap_results_per_file(std::vector<util::Json> hits) {
  std::map<std::string, int> per_file;
  std::vector<util::Json> kept;
  for (auto& hit : hits) {
    auto source = hit.find("source_file");
    const std::string file = source != hit.end() && source->is_string() ? source->get<std::string>() : "";
    if (per_file[file]++ < 2) kept.push_back(std::move(hit));
  }
  return kept;
}

namespace {

// The stages after the keyword-index check, on one connection.
DbResult<std::vector<util::Json>> search_stages(Connection& conn, const std::string& trimmed,
                                                const SearchFilters& filters, const QueryEmbedder& embed,
                                                ChunkRows& rows) {
  const auto terms = capped_terms(extract_query_terms(trimmed));
  util::console::out("hybrid_search query='" + util::console::excerpt(trimmed) +
                     "' tokens=" + util::console::excerpt(terms_text(terms)) +
                     " mode=" + std::string(search_mode_text(filters.mode)));

  std::vector<util::Json> hits;
  const bool keyword = filters.mode != SearchMode::Semantic;
  if (keyword) {
    bool have_fts = false;
    if (!terms.empty()) {
      // A failing full-text statement gives way to the any-term stage, unreported.
      if (auto fts = full_text_stage(conn, terms, rows); fts && !fts->empty()) {
        util::console::out("hybrid_search FTS returned " + std::to_string(fts->size()) + " results");
        hits = std::move(*fts);
        have_fts = true;
      }
      if (!have_fts) {
        hits = VTRY(keyword_or_stage(conn, terms));
        util::console::out("hybrid_search keyword OR returned " + std::to_string(hits.size()) + " results");
      }
    }
    if (hits.empty()) {
      hits = VTRY(phrase_search_fallback(conn, trimmed));
      util::console::out("hybrid_search phrase fallback returned " + std::to_string(hits.size()) + " results");
    }
  }

  const auto person_terms = terms.empty() ? capped_terms(tokenize_query(trimmed)) : terms;
  // The names of people are read once, when first needed: the person check
  // and the ranking both use them, and a search after another connection's
  // commit reads every page of the table again.
  std::optional<std::vector<std::string>> names;
  auto person_names = [&]() -> const std::vector<std::string>& {
    if (!names) names = known_person_names(conn).value_or(std::vector<std::string>{});
    return *names;
  };
  const bool person = may_name_person(person_terms) && names_person(person_terms, person_names());
  if (keyword && person) {
    auto supplement = VTRY(filename_supplement(conn, person_terms));
    util::console::out("hybrid_search filename supplement returned " + std::to_string(supplement.size()) +
                       " files");
    hits = merge_search_results(std::move(hits), std::move(supplement));
  }

  if (filters.mode != SearchMode::Keyword) {
    auto vector_hits = VTRY(vector_similarity_search(conn, trimmed, embed, &rows));
    if (!vector_hits.empty()) {
      util::console::out("hybrid_search vector similarity returned " + std::to_string(vector_hits.size()) +
                         " results");
      hits = merge_search_results(std::move(hits), std::move(vector_hits));
    }
  }

  if (filters.document_type != "source_code" && !filters.source_file) drop_source_code_results(hits);
  if (filters.has_optional_filters()) {
    std::erase_if(hits, [&](const util::Json& hit) { return !result_matches_filters(hit, filters); });
  }
  const auto derived = VTRY(list_derived_documents(conn));
  hits = apply_provenance_filter(std::move(hits), derived, filters.provenance,
                                 filters.include_derived || filters.provenance == "derived");
  if (hits.empty()) return std::vector<util::Json>{empty_answer(trimmed, filters)};

  if (filters.mode == SearchMode::Semantic) return order_semantic_results(std::move(hits));
  if (filters.mode == SearchMode::Hybrid) annotate_vector_similarity(conn, trimmed, hits, embed, &rows);
  hits = score_search_results(person_terms, person_names(), std::move(hits));
  if (person) hits = cap_results_per_file(std::move(hits));
  return hits;
}

}  // namespace

DbResult<std::vector<util::Json>> hybrid_search(const std::string& db_path, std::string_view query,
                                                const SearchFilters& filters, const QueryEmbedder& embed,
                                                FileTimes file_times) {
  auto conn = VTRY(open_store(db_path));
  auto found = VTRY(hybrid_search_in_snapshot(conn, query, filters, embed, file_times));
  (void)found.snapshot.commit();
  return std::move(found.hits);
}

DbResult<SearchInSnapshot> hybrid_search_in_snapshot(Connection& conn, std::string_view query,
                                                     const SearchFilters& filters, const QueryEmbedder& embed,
                                                     FileTimes file_times) {
  const FileTimesOnce times_once(file_times == FileTimes::Later && !filters.date_from && !filters.date_to);
  // The search reads in one transaction: one snapshot for all of it, and one
  // start of a read instead of one per statement. Every start takes a lock
  // the process's connections to the file share, and a thread the scheduler
  // sets aside while holding it stalls all the others.
  std::optional<Transaction> snapshot(VTRY(Transaction::begin(conn)));
  // A full keyword-index check counts every chunk (tens of milliseconds at
  // 100,000 chunks), which every search would pay while ingestion writes
  // chunks. While chunks are only inserted, the rows up to the last check stay
  // indexed, so only the new rows above them are counted.
  bool checked = false;
  auto stamp = vector_index::peek_change_stamp(conn);
  if (stamp.valid()) {
    const auto checked_through = vector_index::keyword_index_checked_through(conn, stamp);
    if (const auto top = VTRY(fts_index_complete(conn, checked_through))) {
      vector_index::mark_keyword_index_checked(conn, stamp, *top);
      checked = true;
    }
  }
  if (!checked) {
    // Counters to put in place or entries to add: those write, which is done
    // outside the reading transaction, and the search reads in a new one.
    VTRY_VOID(snapshot->commit());
    snapshot.reset();
    const auto current = vector_index::read_change_stamp(conn);
    const auto checked_through = vector_index::keyword_index_checked_through(conn, current);
    const auto top = VTRY(backfill_fts_index(conn, checked_through));
    vector_index::mark_keyword_index_checked(conn, current, top);
    snapshot.emplace(VTRY(Transaction::begin(conn)));
    stamp = vector_index::peek_change_stamp(conn);
  }
  const std::string trimmed(util::trim(query));
  // The rows of hits as of this snapshot, kept across searches (none held
  // for a blank query, which reads nothing).
  auto rows = ChunkRows::for_snapshot(conn, trimmed.empty() ? vector_index::ChangeStamp{} : stamp);
  std::vector<util::Json> hits;
  if (!trimmed.empty()) hits = VTRY(search_stages(conn, trimmed, filters, embed, rows));
  return SearchInSnapshot{std::move(hits), std::move(*snapshot), std::move(rows)};
}

}  // namespace db
