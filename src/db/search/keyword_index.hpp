#pragma once
// The keyword stage's ranking kept in memory: an inverted index of the chunk
// table, tokenized by the full-text engine's own tokenizer, that returns the
// best chunks for an any-term query with the engine's bm25 scores while
// scoring only the chunks that can still reach the best `limit` (MaxScore:
// each term's score is bounded from its highest count and shortest chunk, and
// chunks holding only terms whose bounds cannot beat the current last place
// are skipped).
//
// Exactness: scores are computed with the engine's formula, term by term in
// query order, from the same counts (chunks, tokens, matching chunks, the
// chunk's token count), so they are bit-identical; ties go to the lower row id
// as in the engine's sort. The chunk and token totals are read from the
// full-text index in the same snapshot as each search, and any difference to
// the ones held sends the search to the statement instead.
//
// In step with the chunk table as the vector matrix is, through the same
// change counters and change log, and the same way: searches read the state
// published last (an immutable view: the index, the rows erased from it, the
// rows read since beside it) and never wait; one reader at a time, on a
// thread of its own and woken by every commit, applies the commits since (the
// rows the log names are erased and read again where they still are) and
// publishes the next view. Rows beside the index are scored beside it with
// the same formula and totals; past a few hundred of them (a thirty-second of
// the index), or once erased rows are an eighth of it, the reader makes the
// index anew from the one it has. A search whose snapshot is not the
// published state's (a commit the reader has not applied yet, or one it
// applied after the search began) takes the few rows changed between the two
// out of the view for itself and reads them as its snapshot holds them (the
// log names them, or the view's last rounds do), so a write is in every
// search after it. The statement answers until the first load finishes, for
// another file or a table emptied or rebuilt, past a couple of thousand
// changed rows, where the log no longer reaches back to the view or the
// totals disagree (each has the reader load every row once, so a view gone
// wrong does not stay wrong), and for terms that are not exactly one token
// (those make phrases).
//
// Memory: 8 bytes per distinct term of a chunk plus 8 per chunk, and the
// vocabulary. Thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db::keyword_index {

struct Match {
  std::int64_t rowid = 0;
  double score = 0;  // as bm25() gives it: negative, lower is better
};

// The best `limit` chunks for the OR of `terms` (raw terms, each written into
// the match expression as one bareword or string), best first; nothing when
// the index cannot answer this search exactly and the statement must.
DbResult<std::optional<std::vector<Match>>> top_matches(Connection& conn, const std::vector<std::string>& terms,
                                                        std::size_t limit);

// Starts building the index of `db_path` on a thread of its own; false when
// it is already built or building. Counted background work.
bool load_in_background(const std::string& db_path);

// Drops every index held.
void clear();

// Why a search was sent to the statement.
enum class Fallback {
  unloaded,      // nothing published yet (the first load)
  phrase,        // a term that is not exactly one token, or no terms
  no_counters,   // the change counters could not be read
  other_state,   // another file, or the chunk table emptied or rebuilt
  log_short,     // neither the change log nor the view's rounds name the rows changed
  many_changes,  // more rows changed since the view than a search reads beside it
  totals,        // the full-text index's totals differ from the view's
};
inline constexpr std::size_t kFallbacks = 7;
const char* fallback_name(Fallback why);

struct Stats {
  std::size_t chunks = 0;
  std::size_t terms = 0;
  std::size_t postings = 0;
  std::size_t erased = 0;  // chunks of the index taken out since it was made
  std::size_t beside = 0;  // rows read since, beside it
  std::uint64_t full_loads = 0;
  std::uint64_t appends = 0;     // rounds of the reader that applied changes
  std::uint64_t merges = 0;      // times the index was made anew from the one held
  std::uint64_t answered = 0;     // searches the index answered
  std::uint64_t statement = 0;    // searches sent to the statement
  std::array<std::uint64_t, kFallbacks> statement_because{};  // of those, by Fallback
  std::uint64_t scored = 0;       // chunks scored by the index, over all searches
  std::uint64_t overlaid = 0;     // searches answered from a view and the rows changed since
};
Stats stats_for(Connection& conn);

// For tests: not for other modules.

// The same ranking from the full-text statement.
DbResult<std::vector<Match>> top_matches_sql(Connection& conn, const std::vector<std::string>& terms,
                                             std::size_t limit);

}  // namespace db::keyword_index
