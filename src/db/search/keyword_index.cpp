// Products and sums stay separate roundings, exactly as in the engine's bm25.
#pragma GCC optimize("fp-contract=off")

#include "db/search/keyword_index.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>

#include "db/core/connection.hpp"
#include "db/core/log_restart.hpp"
#include "db/search/hybrid_search.hpp"
#include "db/search/per_database.hpp"
#include "db/search/vector_index.hpp"
#include "util/background_work.hpp"
#include "util/mutex.hpp"

namespace db::keyword_index {

namespace {

// The engine's bm25 constants and its score of one term in one chunk, written
// as the engine writes them so every rounding is the same.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

double term_score(double idf, double count, double length, double average_length) {
  const double k1 = kK1;
  const double b = kB;
  return idf * ((count * (k1 + 1.0)) / (count + k1 * (1 - b + b * length / average_length)));
}

double inverse_frequency(std::int64_t rows, std::int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// The full-text engine's default tokenizer (the chunk index is made with it),
// reached through the engine's own extension interface, so tokens are the
// index's tokens. One instance is used by one thread at a time.
class Tokenizer {
 public:
  static std::optional<Tokenizer> make() {
    // Every search makes one: the engine's interface is found once, under a
    // lock, and read without one after.
    static std::atomic<fts5_api*> found_api{nullptr};
    fts5_api* api = found_api.load(std::memory_order_acquire);
    if (!api) {
      static util::Mutex mutex;
      static sqlite3* engine GUARDED_BY(mutex) = nullptr;
      util::MutexLock lock(mutex);
      api = found_api.load(std::memory_order_acquire);
      if (!api) {
        // A private in-memory handle that lives as long as the process.
        if (!engine && sqlite3_open_v2(":memory:", &engine, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
                           SQLITE_OK) {
          sqlite3_close(engine);
          engine = nullptr;
          return std::nullopt;
        }
        sqlite3_stmt* stmt = nullptr;
        fts5_api* found = nullptr;
        if (sqlite3_prepare_v2(engine, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
          sqlite3_bind_pointer(stmt, 1, &found, "fts5_api_ptr", nullptr);
          sqlite3_step(stmt);
        }
        sqlite3_finalize(stmt);
        if (!found) return std::nullopt;
        api = found;
        found_api.store(found, std::memory_order_release);
      }
    }
    Tokenizer t;
    void* context = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &context, &t.module_) != SQLITE_OK) return std::nullopt;
    if (t.module_.xCreate(context, nullptr, 0, &t.instance_) != SQLITE_OK) return std::nullopt;
    return t;
  }

  Tokenizer(Tokenizer&& other) noexcept : module_(other.module_), instance_(std::exchange(other.instance_, nullptr)) {}
  Tokenizer& operator=(Tokenizer&&) = delete;
  ~Tokenizer() {
    if (instance_) module_.xDelete(instance_);
  }

  // Calls on_token(std::string_view) for every token of `text`; false on an engine failure.
  template <typename F>
  bool tokenize(std::string_view text, int flags, F&& on_token) {
    auto callback = [](void* ctx, int, const char* token, int size, int, int) -> int {
      (*static_cast<F*>(ctx))(std::string_view(token, static_cast<std::size_t>(size)));
      return SQLITE_OK;
    };
    return module_.xTokenize(instance_, &on_token, flags, text.data(), static_cast<int>(text.size()), callback) ==
           SQLITE_OK;
  }

 private:
  Tokenizer() = default;
  fts5_tokenizer module_{};
  Fts5Tokenizer* instance_ = nullptr;
};

struct TermHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Postings {
  std::vector<std::uint32_t> chunks;  // positions in Index::rowids, ascending
  std::vector<std::uint32_t> counts;
  std::uint32_t max_count = 0;
  std::uint32_t min_length = std::numeric_limits<std::uint32_t>::max();
};

struct Index {
  std::vector<std::int64_t> rowids;  // ascending
  std::vector<std::uint32_t> lengths;
  std::int64_t total_tokens = 0;
  std::int64_t max_rowid = std::numeric_limits<std::int64_t>::min();
  std::unordered_map<std::string, std::uint32_t, TermHash, std::equal_to<>> term_ids;
  std::vector<Postings> postings;
  std::size_t posting_count = 0;

  void add(std::int64_t rowid, std::string_view content, Tokenizer& tokenizer) {
    add_tokens(rowid, [&](auto&& on_token) {
      tokenizer.tokenize(content, FTS5_TOKENIZE_DOCUMENT, [&](std::string_view token) { on_token(token); });
    });
  }

  // Adds a chunk given as its distinct tokens with their counts.
  void add_counted(std::int64_t rowid, std::uint32_t length,
                   const std::vector<std::pair<std::string, std::uint32_t>>& terms) {
    const auto chunk = static_cast<std::uint32_t>(rowids.size());
    for (const auto& [token, count] : terms) {
      auto& p = postings[term_of(token)];
      p.chunks.push_back(chunk);
      p.counts.push_back(count);
      p.max_count = std::max(p.max_count, count);
      p.min_length = std::min(p.min_length, length);
      ++posting_count;
    }
    end_chunk(rowid, length);
  }

  // Adds a chunk whose tokens `each_token(on_token)` gives in order.
  template <typename EachToken>
  void add_tokens(std::int64_t rowid, EachToken&& each_token) {
    const auto chunk = static_cast<std::uint32_t>(rowids.size());
    std::uint32_t length = 0;
    std::vector<std::uint32_t> touched;
    each_token([&](std::string_view token) {
      ++length;
      const auto term = term_of(token);
      auto& p = postings[term];
      if (p.chunks.empty() || p.chunks.back() != chunk) {
        p.chunks.push_back(chunk);
        p.counts.push_back(0);
        touched.push_back(term);
        ++posting_count;
      }
      ++p.counts.back();
    });
    for (auto term : touched) {
      auto& p = postings[term];
      p.max_count = std::max(p.max_count, p.counts.back());
      p.min_length = std::min(p.min_length, length);
    }
    end_chunk(rowid, length);
  }

 private:
  // The id of `token`'s postings, made empty the first time it is seen.
  std::uint32_t term_of(std::string_view token) {
    auto it = term_ids.find(token);
    if (it == term_ids.end()) {
      it = term_ids.emplace(std::string(token), static_cast<std::uint32_t>(postings.size())).first;
      postings.emplace_back();
    }
    return it->second;
  }

  // Records the chunk just added: its row, its length and the totals.
  void end_chunk(std::int64_t rowid, std::uint32_t length) {
    rowids.push_back(rowid);
    lengths.push_back(length);
    total_tokens += length;
    max_rowid = rowid;
  }
};


// Two bits of a 256-bit set per token: a row's set holds its tokens' bits,
// so a token whose bits are not all in it is not in the row.
// The token's key among a row's tokens is other bits of the same hash.
struct TokenBits {
  std::uint8_t first = 0, second = 0;
  std::uint32_t key = 0;
  explicit TokenBits(std::string_view token) {
    const std::size_t h = std::hash<std::string_view>{}(token);
    first = static_cast<std::uint8_t>(h);
    second = static_cast<std::uint8_t>(h >> 8);
    key = static_cast<std::uint32_t>(h >> 32);
  }
};

// A chunk row beside the index, tokenized: its distinct tokens with their
// counts, and the bits of them all. Every search looks each of its tokens up
// in every row beside the index: the bits answer most look-ups from the row
// itself, without a search through its tokens (whose places in memory were
// most of what a search beside a writer waited for); the others search the
// tokens' keys, side by side in order, and compare only a token whose key is
// the one looked for (comparing the tokens themselves, each string in turn,
// was again most of the look-up).
using TokenSet = std::array<std::uint64_t, 4>;
inline bool may_hold(const TokenSet& bits, TokenBits token) {
  return (bits[token.first / 64] >> (token.first % 64) & 1) != 0 &&
         (bits[token.second / 64] >> (token.second % 64) & 1) != 0;
}
inline void hold(TokenSet& bits, TokenBits token) {
  bits[token.first / 64] |= std::uint64_t{1} << (token.first % 64);
  bits[token.second / 64] |= std::uint64_t{1} << (token.second % 64);
}

struct NewRow {
  std::int64_t rowid = 0;
  std::uint32_t length = 0;
  TokenSet bits{};
  std::vector<std::pair<std::string, std::uint32_t>> terms;  // in the order of their keys
  std::vector<std::uint32_t> keys;                           // of terms, side by side, ascending

  std::uint32_t count_of(std::string_view token, TokenBits token_bits) const {
    if (!may_hold(bits, token_bits)) return 0;
    for (auto at = std::lower_bound(keys.begin(), keys.end(), token_bits.key);
         at != keys.end() && *at == token_bits.key; ++at) {
      const auto& term = terms[static_cast<std::size_t>(at - keys.begin())];
      if (term.first == token) return term.second;
    }
    return 0;
  }
};

// One state of the chunk table as the index holds it: the index (rows in row
// id order) less the rows erased from it since it was made, and rows read
// since (new, or read again after a change), kept beside it. Never changed
// once published: searches read it without a lock, and the reader makes the
// next state from a copy, which shares the index and the rows beside it.
struct View {
  vector_index::ChangeStamp stamp;
  // The last rounds that led here, oldest first, so a search whose snapshot
  // is a little older than this state knows which rows to read as it has them.
  std::vector<vector_index::AppliedRound> recent;
  std::shared_ptr<const Index> index;
  std::vector<std::uint64_t> erased;  // bits over the index's chunks
  std::size_t erased_count = 0;
  std::int64_t erased_tokens = 0;
  std::vector<std::shared_ptr<const NewRow>> beside;  // ascending row id
  // The bits of each row beside, side by side: a search rules out most rows
  // from these alone, without reading the rows themselves.
  std::vector<TokenSet> beside_bits;
  std::int64_t beside_tokens = 0;

  bool is_erased(std::uint32_t chunk) const {
    return erased_count != 0 && (erased[chunk / 64] >> (chunk % 64) & 1) != 0;
  }
  std::int64_t rows() const {
    return static_cast<std::int64_t>(index->rowids.size() - erased_count + beside.size());
  }
  std::int64_t tokens() const { return index->total_tokens - erased_tokens + beside_tokens; }
  // The chunks the index holds `postings` for and that are not erased.
  std::int64_t hits(const Postings& postings) const {
    if (erased_count == 0) return static_cast<std::int64_t>(postings.chunks.size());
    std::int64_t n = 0;
    for (auto chunk : postings.chunks) n += !is_erased(chunk);
    return n;
  }
};

// What a search whose snapshot is not the view's reads beside the view: the
// rows changed between the two (the change log names them) taken out of it
// and read again as the search's snapshot holds them. Made per search; the
// view stays as published.
struct Overlay {
  std::vector<std::uint32_t> erased;  // chunks of the index, ascending, not erased in the view
  std::vector<std::int64_t> gone;     // rows beside the view left out, ascending
  std::vector<std::shared_ptr<const NewRow>> added;
  std::int64_t rows = 0, tokens = 0;  // added less taken out
};

// A view as one search reads it: with its overlay, if any.
struct Reading {
  const View& view;
  const Overlay& overlay;

  bool is_erased(std::uint32_t chunk) const {
    return view.is_erased(chunk) ||
           (!overlay.erased.empty() && std::binary_search(overlay.erased.begin(), overlay.erased.end(), chunk));
  }
  std::int64_t rows() const { return view.rows() + overlay.rows; }
  std::int64_t tokens() const { return view.tokens() + overlay.tokens; }
  std::int64_t hits(const Postings& postings) const {
    std::int64_t n = view.hits(postings);
    for (auto chunk : overlay.erased)
      n -= std::binary_search(postings.chunks.begin(), postings.chunks.end(), chunk) ? 1 : 0;
    return n;
  }
  // The rows beside the index that may hold one of `tokens` (the others
  // score nothing).
  std::vector<const NewRow*> beside_holding(const std::vector<TokenBits>& tokens) const {
    auto any = [&](const TokenSet& bits) {
      return std::any_of(tokens.begin(), tokens.end(), [&](TokenBits token) { return may_hold(bits, token); });
    };
    std::vector<const NewRow*> out;
    for (std::size_t i = 0; i < view.beside.size(); ++i) {
      if (!any(view.beside_bits[i])) continue;
      const auto& row = view.beside[i];
      if (overlay.gone.empty() || !std::binary_search(overlay.gone.begin(), overlay.gone.end(), row->rowid))
        out.push_back(row.get());
    }
    for (const auto& row : overlay.added)
      if (any(row->bits)) out.push_back(row.get());
    return out;
  }
};

// Rows beside the index past a thirty-second of its chunks, but at least 128
// and at most 2,048 (each search scores every row beside, and each remaking
// copies the index), or erased rows past an eighth of its chunks, have the
// reader make the index anew from the one it has. Below 4,096 chunks the
// count rules: beside a writer that adds chunks steadily (an agent's tasks, a
// folder copied in), searches scoring up to 512 rows beside took about twice
// as long in the ranking as with 128, and remaking an index that small is
// quick. At 300,000 chunks, up to 9,400 rows beside made a search after the
// writes cost 2.3 times its CPU before them; at most 2,048, 1.5 times.
constexpr std::size_t kRowsBeside = 128;
constexpr std::size_t kMostRowsBeside = 2048;
bool due_for_merge(const View& view) {
  const std::size_t chunks = view.index->rowids.size();
  return view.beside.size() > std::clamp(chunks / 32, kRowsBeside, kMostRowsBeside) ||
         view.erased_count * 8 > chunks;
}

struct Holder {
  Published<View> published;
  // The one reader of chunk rows: a search only ever asks it for a round.
  OneReader reader;
  std::atomic<std::uint64_t> full_loads{0}, appends{0}, merges{0}, answered{0}, statement{0}, scored{0}, overlaid{0};
  std::array<std::atomic<std::uint64_t>, kFallbacks> statement_because{};
  // A round may load every row (see read_changes); must, whatever the log holds.
  std::atomic<bool> load_wanted{false}, reload_wanted{false};
  // A search found the full-text index's totals other than the view's, and no
  // search has found them equal since.
  std::atomic<bool> totals_differ{false};
  // When the reader last handed free pages back to the system.
  std::atomic<std::chrono::steady_clock::time_point> trimmed_at{};
  RowsAsChanged<NewRow> rows_as_changed;
  // The overlay of the last search beside a view (see LastBeside).
  LastBeside<View, Overlay> last_overlay;
};

PerDatabase<Holder> g_holders;

// Every chunk row into `index`, in row order.
DbResult<void> add_every_row(Connection& conn, Index& index, Tokenizer& tokenizer) {
  auto stmt = VTRY(conn.prepare("SELECT rowid, content FROM embeddings ORDER BY rowid"));
  while (VTRY(stmt.step())) index.add(stmt.column_int(0), stmt.column_view(1), tokenizer);
  return {};
}

std::shared_ptr<const NewRow> tokenized(std::int64_t rowid, std::string_view content, Tokenizer& tokenizer) {
  std::vector<std::string> tokens;
  tokenizer.tokenize(content, FTS5_TOKENIZE_DOCUMENT, [&](std::string_view token) { tokens.emplace_back(token); });
  std::sort(tokens.begin(), tokens.end());
  auto row = std::make_shared<NewRow>();
  row->rowid = rowid;
  row->length = static_cast<std::uint32_t>(tokens.size());
  std::vector<std::pair<std::uint32_t, std::pair<std::string, std::uint32_t>>> keyed;
  for (auto& token : tokens) {
    if (!keyed.empty() && keyed.back().second.first == token) {
      ++keyed.back().second.second;
    } else {
      const TokenBits token_bits(token);
      hold(row->bits, token_bits);
      keyed.push_back({token_bits.key, {std::move(token), 1}});
    }
  }
  std::sort(keyed.begin(), keyed.end());
  row->terms.reserve(keyed.size());
  row->keys.reserve(keyed.size());
  for (auto& [key, term] : keyed) {
    row->keys.push_back(key);
    row->terms.push_back(std::move(term));
  }
  return row;
}

// The full-text index's own chunk and token counts (its averages record: two
// engine varints), which bm25 reads.
struct Totals {
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
};

std::size_t read_varint(std::span<const std::uint8_t> bytes, std::size_t at, std::uint64_t& out) {
  out = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (at + i >= bytes.size()) return 0;
    const std::uint8_t byte = bytes[at + i];
    if (i == 8) {
      out = (out << 8) | byte;
      return 9;
    }
    out = (out << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) return i + 1;
  }
  return 0;
}

DbResult<std::optional<Totals>> read_totals(Connection& conn) {
  auto stmt = conn.prepare("SELECT block FROM embeddings_fts_data WHERE id = 1");
  if (!stmt) return std::optional<Totals>{};
  if (!VTRY(stmt->step())) return std::optional<Totals>{};
  const auto block = stmt->column_blob(0);
  std::uint64_t rows = 0, tokens = 0;
  const std::size_t first = read_varint(block, 0, rows);
  if (first == 0 || read_varint(block, first, tokens) == 0) return std::optional<Totals>{};
  return std::optional<Totals>(Totals{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(tokens)});
}

// For each row `changed` names: held(chunk) where the index holds it and
// `view` has not erased it, beside(position) where it sits beside the index.
// The view may change between calls (each row is looked up afresh).
template <class Held, class Beside>
void each_held(const View& view, const std::vector<std::int64_t>& changed, Held&& held, Beside&& beside) {
  const auto& rowids = view.index->rowids;
  auto less_than = [](const std::shared_ptr<const NewRow>& row, std::int64_t rowid) { return row->rowid < rowid; };
  for (std::int64_t rowid : changed) {
    auto at = std::lower_bound(rowids.begin(), rowids.end(), rowid);
    if (at != rowids.end() && *at == rowid) {
      const auto chunk = static_cast<std::uint32_t>(at - rowids.begin());
      if (!view.is_erased(chunk)) held(chunk);
    }
    auto row = std::lower_bound(view.beside.begin(), view.beside.end(), rowid, less_than);
    if (row != view.beside.end() && (*row)->rowid == rowid) beside(static_cast<std::size_t>(row - view.beside.begin()));
  }
}

// Each row `changed` names that the caller's snapshot still has, tokenized, to `found`.
template <class Found>
DbResult<void> read_again(Connection& conn, const std::vector<std::int64_t>& changed, Tokenizer& tokenizer,
                          Found&& found) {
  auto stmt = VTRY(conn.prepare("SELECT content FROM embeddings WHERE rowid = ?"));
  for (std::int64_t rowid : changed) {
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind(1, rowid));
    if (VTRY(stmt.step())) found(tokenized(rowid, stmt.column_view(0), tokenizer));
  }
  return {};
}

// Takes the rows `changed` names out of `view` and reads them again where
// they still are, beside the index.
DbResult<void> apply_changes(Connection& conn, View& view, const std::vector<std::int64_t>& changed,
                             Tokenizer& tokenizer) {
  each_held(
      view, changed,
      [&](std::uint32_t chunk) {
        if (view.erased.empty()) view.erased.assign((view.index->rowids.size() + 63) / 64, 0);
        view.erased[chunk / 64] |= std::uint64_t{1} << (chunk % 64);
        ++view.erased_count;
        view.erased_tokens += view.index->lengths[chunk];
      },
      [&](std::size_t at) {
        view.beside_tokens -= view.beside[at]->length;
        view.beside.erase(view.beside.begin() + static_cast<std::ptrdiff_t>(at));
        view.beside_bits.erase(view.beside_bits.begin() + static_cast<std::ptrdiff_t>(at));
      });
  auto less_than = [](const std::shared_ptr<const NewRow>& row, std::int64_t rowid) { return row->rowid < rowid; };
  return read_again(conn, changed, tokenizer, [&](std::shared_ptr<const NewRow> row) {
    view.beside_tokens += row->length;
    const auto at = std::lower_bound(view.beside.begin(), view.beside.end(), row->rowid, less_than);
    view.beside_bits.insert(view.beside_bits.begin() + (at - view.beside.begin()), row->bits);
    view.beside.insert(at, std::move(row));
  });
}

// The overlay of `view` for a snapshot in which the rows `changed` names are
// as `conn` reads them; rows read as of their last change are kept in `held`
// for the searches after.
DbResult<Overlay> overlay_of(Connection& conn, const View& view, const std::vector<vector_index::ChangedRow>& changed,
                             Tokenizer& tokenizer, RowsAsChanged<NewRow>& held) {
  Overlay overlay;
  std::vector<std::int64_t> rowids, unread;
  rowids.reserve(changed.size());
  for (const auto& row : changed) rowids.push_back(row.rowid);
  each_held(
      view, rowids,
      [&](std::uint32_t chunk) {
        overlay.erased.push_back(chunk);
        --overlay.rows;
        overlay.tokens -= view.index->lengths[chunk];
      },
      [&](std::size_t at) {
        overlay.gone.push_back(view.beside[at]->rowid);
        --overlay.rows;
        overlay.tokens -= view.beside[at]->length;
      });
  auto add = [&](std::shared_ptr<const NewRow> row) {
    ++overlay.rows;
    overlay.tokens += row->length;
    overlay.added.push_back(std::move(row));
  };
  auto found = held.find_each(view.stamp.token, changed);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (!found[i]) {
      unread.push_back(changed[i].rowid);
    } else if (*found[i]) {
      add(std::move(*found[i]));
    }
  }
  std::vector<std::shared_ptr<const NewRow>> read;
  VTRY_VOID(read_again(conn, unread, tokenizer, [&](std::shared_ptr<const NewRow> row) { read.push_back(row); }));
  // What was read (or found gone) is kept as of each row's last change.
  std::vector<RowsAsChanged<NewRow>::Kept> kept;
  for (std::size_t r = 0, i = 0; i < changed.size(); ++i) {
    if (!std::binary_search(unread.begin(), unread.end(), changed[i].rowid)) continue;
    std::shared_ptr<const NewRow> row;
    if (r < read.size() && read[r]->rowid == changed[i].rowid) row = read[r++];
    if (changed[i].last != 0) kept.push_back({changed[i].rowid, changed[i].last, std::move(row)});
  }
  if (!kept.empty()) held.keep_each(view.stamp.token, std::move(kept));
  for (auto& row : read) add(std::move(row));
  return overlay;
}

// The index of `view`'s rows: its chunks less the erased ones and the rows
// beside it, in row id order.
std::shared_ptr<const Index> merged(const View& view) {
  const Index& from = *view.index;
  auto out = std::make_shared<Index>();
  constexpr auto kGone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> moved(from.rowids.size(), kGone);  // old chunk -> new
  std::vector<std::uint32_t> beside_at(view.beside.size());
  const std::size_t total = static_cast<std::size_t>(view.rows());
  out->rowids.reserve(total);
  out->lengths.reserve(total);
  for (std::size_t chunk = 0, b = 0; chunk < from.rowids.size() || b < view.beside.size();) {
    const bool take_beside =
        b < view.beside.size() && (chunk == from.rowids.size() || view.beside[b]->rowid < from.rowids[chunk]);
    if (take_beside) {
      beside_at[b] = static_cast<std::uint32_t>(out->rowids.size());
      out->rowids.push_back(view.beside[b]->rowid);
      out->lengths.push_back(view.beside[b]->length);
      ++b;
    } else {
      if (!view.is_erased(static_cast<std::uint32_t>(chunk))) {
        moved[chunk] = static_cast<std::uint32_t>(out->rowids.size());
        out->rowids.push_back(from.rowids[chunk]);
        out->lengths.push_back(from.lengths[chunk]);
      }
      ++chunk;
    }
  }
  out->total_tokens = view.tokens();
  if (!out->rowids.empty()) out->max_rowid = out->rowids.back();
  out->term_ids = from.term_ids;
  out->postings.resize(from.postings.size());
  // The rows beside, by term, in row order.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> added(from.postings.size());
  for (std::size_t b = 0; b < view.beside.size(); ++b) {
    for (const auto& [token, count] : view.beside[b]->terms) {
      auto [it, fresh] = out->term_ids.try_emplace(token, static_cast<std::uint32_t>(added.size()));
      if (fresh) added.emplace_back();
      added[it->second].emplace_back(beside_at[b], count);
    }
  }
  out->postings.resize(added.size());
  for (std::size_t term = 0; term < added.size(); ++term) {
    Postings& p = out->postings[term];
    const Postings* old = term < from.postings.size() ? &from.postings[term] : nullptr;
    const auto& extra = added[term];
    const std::size_t held = old ? old->chunks.size() : 0;
    p.chunks.reserve(held + extra.size());
    p.counts.reserve(held + extra.size());
    auto put = [&](std::uint32_t chunk, std::uint32_t count) {
      p.chunks.push_back(chunk);
      p.counts.push_back(count);
      p.max_count = std::max(p.max_count, count);
      p.min_length = std::min(p.min_length, out->lengths[chunk]);
    };
    std::size_t i = 0, e = 0;
    while (i < held || e < extra.size()) {
      if (i < held && moved[old->chunks[i]] == kGone) {
        ++i;
      } else if (e < extra.size() && (i == held || extra[e].first < moved[old->chunks[i]])) {
        put(extra[e].first, extra[e].second);
        ++e;
      } else {
        put(moved[old->chunks[i]], old->counts[i]);
        ++i;
      }
    }
    out->posting_count += p.chunks.size();
  }
  return out;
}

// Brings the published view to the state of the caller's read transaction
// on `conn`: the changes since the published state, or every row when
// nothing of this file's state is published, the log falls short or
// `reload` asks for it. Only the one reader (Holder::reader) calls it.
DbResult<void> bring_up_to_date(Holder& holder, Connection& conn, Tokenizer& tokenizer, bool may_load, bool reload) {
  const auto stamp = vector_index::read_change_stamp(conn);
  if (!stamp.valid()) return std::unexpected(DbError::query("chunk change counters could not be read"));
  const auto old = holder.published.get();
  const bool same_file = old && old->stamp.token == stamp.token;
  if (!reload && same_file && old->stamp.generation == stamp.generation && old->stamp.logged == stamp.logged)
    return {};
  auto next = std::make_shared<View>();
  std::optional<std::vector<std::int64_t>> changed;
  if (same_file && !reload) changed = VTRY(vector_index::changed_rows(conn, old->stamp.logged, stamp.logged));
  if (changed) {
    *next = *old;
    VTRY_VOID(apply_changes(conn, *next, *changed, tokenizer));
    vector_index::remember_round(next->recent, old->stamp.logged, stamp.logged, std::move(*changed));
    ++holder.appends;
    if (due_for_merge(*next)) {
      // The changes are published before the index is made anew (seconds at
      // a few hundred thousand chunks), so searches meanwhile read only the
      // rows committed since beside it.
      next->stamp = stamp;
      holder.published.set(next);
      auto remade = std::make_shared<View>(*next);
      remade->index = merged(*next);
      remade->erased.clear();
      remade->erased_count = 0;
      remade->erased_tokens = 0;
      remade->beside.clear();
      remade->beside_bits.clear();
      remade->beside_tokens = 0;
      next = std::move(remade);
      ++holder.merges;
    }
  } else {
    if (old && !may_load) return {};
    auto index = std::make_shared<Index>();
    VTRY_VOID(add_every_row(conn, *index, tokenizer));
    next->index = std::move(index);
    ++holder.full_loads;
  }
  next->stamp = stamp;
  holder.published.set(std::move(next));
  return {};
}

constexpr auto kTrimAfterMergesEvery = std::chrono::seconds(30);

// One round of the reader, on a connection of its own, in a read transaction.
// A failure leaves the view as published; the next search asks again.
void read_changes(Holder& holder, const std::string& db_path) {
  auto conn = open_connection(db_path);
  auto tokenizer = Tokenizer::make();
  if (!conn || !tokenizer) return;
  // The schema puts the change counters in place; counters dropped since are
  // put back outside the read transaction (see the vector index's reader,
  // which may race to do the same). A round a commit woke leaves them to the
  // next search, as the vector index's reader does.
  if (holder.load_wanted.load()) (void)vector_index::read_change_stamp(*conn);
  if (!conn->exec("BEGIN")) return;
  const std::uint64_t loads = holder.full_loads, merges = holder.merges;
  // A round a commit woke only applies changes: loading every row is for
  // the first load and for a search that found another file's state.
  const bool may_load = holder.load_wanted.exchange(false);
  const bool reload = holder.reload_wanted.exchange(false);
  if (!bring_up_to_date(holder, *conn, *tokenizer, may_load || reload, reload) && reload)
    holder.reload_wanted.store(true);
  (void)conn->exec("COMMIT");
  // An index made anew let go of the one before (unless a search still reads
  // it): its many postings lists leave free pages all over the heap, which the
  // allocator keeps unless told. Handing them back stops every thread of the
  // process a moment (each page given back is taken out of every core's
  // address cache), so after merges, which a steady writer brings every few
  // seconds, it is done at most every kTrimAfterMergesEvery; the allocator
  // reuses the pages meanwhile.
  const auto now = std::chrono::steady_clock::now();
  if (holder.full_loads != loads ||
      (holder.merges != merges && now - holder.trimmed_at.load() >= kTrimAfterMergesEvery)) {
    holder.trimmed_at.store(now);
    (void)::malloc_trim(0);
  }
  // Searches that overlap without a break keep the engine from starting
  // the log over; the reader runs after commits, so it sees it grow.
  restart_long_log_in_background(db_path);
}

// `anew`: every row, even where the log names the rows changed since.
enum class Load { no, yes, anew };
bool ask_reader(const std::shared_ptr<Holder>& holder, const std::string& db_path, Load load);

// After a commit to a file whose index is published, the reader applies it.
void wake_after_commit(const std::string& file) {
  auto holder = g_holders.find(file);
  if (holder && holder->published.get()) (void)ask_reader(holder, file, Load::no);
}

bool ask_reader(const std::shared_ptr<Holder>& holder, const std::string& db_path, Load load) {
  if (load == Load::anew) holder->reload_wanted.store(true);
  if (load != Load::no) holder->load_wanted.store(true);
  static const bool woken_by_commits = (wake_on_commits(&wake_after_commit), true);
  (void)woken_by_commits;
  if (db_path.empty()) return false;
  return holder->reader.ask([holder, db_path] { read_changes(*holder, db_path); });
}

// One query term's place in the ranking.
struct Cursor {
  const Postings* postings = nullptr;
  std::size_t phrase = 0;  // its place in the query: scores add up in this order
  double idf = 0;
  double bound = 0;  // no chunk scores more for this term
  std::size_t at = 0;
  std::uint32_t current() const {
    return at < postings->chunks.size() ? postings->chunks[at] : std::numeric_limits<std::uint32_t>::max();
  }
  // Moves to the first chunk at or after `chunk` (galloping, then binary).
  void seek(std::uint32_t chunk) {
    const auto& c = postings->chunks;
    if (at >= c.size() || c[at] >= chunk) return;
    std::size_t step = 1, low = at, high = at + 1;
    while (high < c.size() && c[high] < chunk) {
      low = high;
      step *= 2;
      high = at + step;
    }
    high = std::min(high, c.size());
    at = static_cast<std::size_t>(std::lower_bound(c.begin() + static_cast<std::ptrdiff_t>(low),
                                                   c.begin() + static_cast<std::ptrdiff_t>(high), chunk) -
                                  c.begin());
  }
};

// Bounds and sums are compared with this much room, so a rounding in another
// order never drops a chunk that belongs in the list.
constexpr double kRoom = 1e-9;

struct Ranked {
  double sum;  // the bm25 sum before its sign is turned
  std::uint32_t chunk;
};
// The better of two: the higher sum, then the lower row.
bool better(const Ranked& a, const Ranked& b) { return a.sum > b.sum || (a.sum == b.sum && a.chunk < b.chunk); }

std::vector<Ranked> rank(const Reading& view, std::vector<Cursor> cursors, std::size_t phrases, std::size_t limit,
                         double average_length, std::uint64_t& scored) {
  const Index& index = *view.view.index;
  std::vector<Ranked> heap;  // the worst of the best at the front
  if (limit == 0 || cursors.empty()) return heap;
  heap.reserve(limit + 1);
  auto worse_first = [](const Ranked& a, const Ranked& b) { return better(a, b); };
  // Cursors by bound, lowest first; below[i] is the sum of the bounds before i.
  std::sort(cursors.begin(), cursors.end(), [](const Cursor& a, const Cursor& b) { return a.bound < b.bound; });
  std::vector<double> below(cursors.size() + 1, 0.0);
  for (std::size_t i = 0; i < cursors.size(); ++i) below[i + 1] = below[i] + cursors[i].bound;

  std::vector<double> parts(phrases, 0.0);
  std::size_t first_needed = 0;  // chunks with none of the terms from here on cannot make the list
  for (;;) {
    const bool full = heap.size() == limit;
    const double last = full ? heap.front().sum : -1.0;
    while (full && first_needed < cursors.size() && below[first_needed + 1] * (1 + kRoom) <= last) ++first_needed;
    if (first_needed == cursors.size()) break;
    std::uint32_t chunk = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = first_needed; i < cursors.size(); ++i) chunk = std::min(chunk, cursors[i].current());
    if (chunk == std::numeric_limits<std::uint32_t>::max()) break;
    if (view.is_erased(chunk)) {
      for (std::size_t i = first_needed; i < cursors.size(); ++i) {
        if (cursors[i].current() == chunk) ++cursors[i].at;
      }
      continue;
    }
    std::fill(parts.begin(), parts.end(), 0.0);
    const double length = static_cast<double>(index.lengths[chunk]);
    double partial = 0.0;
    for (std::size_t i = first_needed; i < cursors.size(); ++i) {
      auto& c = cursors[i];
      if (c.current() != chunk) continue;
      const double part = term_score(c.idf, static_cast<double>(c.postings->counts[c.at]), length, average_length);
      parts[c.phrase] = part;
      partial += part;
      ++c.at;
    }
    bool out = false;
    for (std::size_t i = first_needed; i-- > 0;) {
      if (full && (partial + below[i + 1]) * (1 + kRoom) <= last) {
        out = true;
        break;
      }
      auto& c = cursors[i];
      c.seek(chunk);
      if (c.current() != chunk) continue;
      const double part = term_score(c.idf, static_cast<double>(c.postings->counts[c.at]), length, average_length);
      parts[c.phrase] = part;
      partial += part;
    }
    if (out) continue;
    ++scored;
    double sum = 0.0;
    for (double part : parts) sum += part;
    const Ranked candidate{sum, chunk};
    if (!full) {
      heap.push_back(candidate);
      std::push_heap(heap.begin(), heap.end(), worse_first);
    } else if (better(candidate, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), worse_first);
      heap.back() = candidate;
      std::push_heap(heap.begin(), heap.end(), worse_first);
    }
  }
  std::sort(heap.begin(), heap.end(), better);
  return heap;
}

}  // namespace

DbResult<std::vector<Match>> top_matches_sql(Connection& conn, const std::vector<std::string>& terms,
                                             std::size_t limit) {
  auto stmt = VTRY(conn.prepare(
      "SELECT rowid, bm25(embeddings_fts) AS score FROM embeddings_fts WHERE embeddings_fts MATCH ? ORDER BY score "
      "LIMIT ?"));
  VTRY_VOID(stmt.bind_all(full_text_expression(terms), static_cast<std::int64_t>(limit)));
  std::vector<Match> out;
  while (VTRY(stmt.step())) out.push_back({stmt.column_int(0), stmt.column_double(1)});
  return out;
}


DbResult<std::optional<std::vector<Match>>> top_matches(Connection& conn, const std::vector<std::string>& terms,
                                                        std::size_t limit) {
  const std::string file = database_file(conn);
  auto holder = g_holders.get(file);
  auto by_statement = [&](Fallback why) -> DbResult<std::optional<std::vector<Match>>> {
    ++holder->statement;
    ++holder->statement_because[static_cast<std::size_t>(why)];
    return std::optional<std::vector<Match>>{};
  };
  const auto view = holder->published.get();
  if (!view) {
    ask_reader(holder, file, Load::yes);
    return by_statement(Fallback::unloaded);
  }
  // Each term must be one token: a term of several is a phrase, which this
  // index does not keep positions for.
  auto tokenizer = Tokenizer::make();
  if (!tokenizer || terms.empty()) return by_statement(Fallback::phrase);
  std::vector<std::string> tokens;
  for (const auto& term : terms) {
    std::size_t count = 0;
    std::string token;
    tokenizer->tokenize(term, FTS5_TOKENIZE_QUERY, [&](std::string_view t) {
      if (count++ == 0) token = t;
    });
    if (count != 1) return by_statement(Fallback::phrase);
    tokens.push_back(std::move(token));
  }

  // One snapshot for the change check, the rows changed since the view and the totals.
  VTRY_VOID(conn.exec("SAVEPOINT keyword_stage"));
  struct Release {
    Connection& conn;
    ~Release() { (void)conn.exec("RELEASE keyword_stage"); }
  } release{conn};
  const auto stamp = vector_index::read_change_stamp(conn);
  if (!stamp.valid()) return by_statement(Fallback::no_counters);
  if (view->stamp.token != stamp.token) {
    // Another file, or the chunk table emptied or rebuilt: the reader loads it anew.
    ask_reader(holder, file, Load::yes);
    return by_statement(Fallback::other_state);
  }
  static const auto kNoOverlay = std::make_shared<const Overlay>();
  std::shared_ptr<const Overlay> overlay = kNoOverlay;
  if (view->stamp.generation != stamp.generation || view->stamp.logged != stamp.logged) {
    // Commits since the published state are the reader's to apply (commits
    // wake it); this search reads the few rows they changed in its own
    // snapshot beside the view, and so does one whose snapshot began before
    // the view's. The searches after it in the same snapshot, beside the same
    // view, take what it read.
    if (stamp.logged > view->stamp.logged) ask_reader(holder, file, Load::no);
    std::optional<Fallback> beyond;  // where the rows changed cannot lie beside the view
    overlay = VTRY(holder->last_overlay.find_or_make(view, stamp, [&]() -> DbResult<std::shared_ptr<const Overlay>> {
      const auto changed = VTRY(vector_index::rows_changed_between(conn, view->stamp.logged, view->recent, stamp));
      if (!changed) {
        // Ahead of a view the log no longer reaches back to: the reader's rounds
        // cannot apply the changes either, and only loading every row once
        // brings the view back.
        if (stamp.logged > view->stamp.logged) ask_reader(holder, file, Load::yes);
        beyond = Fallback::log_short;
        return nullptr;
      }
      if (changed->size() > vector_index::kMostRowsOverlaid) {
        beyond = Fallback::many_changes;
        return nullptr;
      }
      return std::make_shared<const Overlay>(VTRY(overlay_of(conn, *view, *changed, *tokenizer, holder->rows_as_changed)));
    }));
    if (beyond) return by_statement(*beyond);
    ++holder->overlaid;
  }
  const Reading reading{*view, *overlay};
  // The engine reads these from its own index; equal ones say it holds the same chunks.
  const auto totals = VTRY(read_totals(conn));
  if (!totals || totals->rows <= 0 || totals->rows != reading.rows() || totals->tokens != reading.tokens()) {
    // Rounds only apply changes to the view, so a view that went wrong would
    // stay wrong: the reader loads every row once. Where the engine's index
    // itself disagrees with the chunk table the statement answers until they
    // agree again, without loading again.
    // An empty table has no average length to score with: nothing to load.
    if ((reading.rows() > 0 || (totals && totals->rows > 0)) && !holder->totals_differ.exchange(true))
      ask_reader(holder, file, Load::anew);
    return by_statement(Fallback::totals);
  }
  if (holder->totals_differ.load(std::memory_order_relaxed)) holder->totals_differ.store(false);
  const Index& index = *view->index;
  const double average_length = static_cast<double>(reading.tokens()) / static_cast<double>(reading.rows());
  const std::size_t phrases = tokens.size();
  std::vector<TokenBits> token_bits;
  token_bits.reserve(phrases);
  for (const auto& token : tokens) token_bits.emplace_back(token);
  const std::vector<const NewRow*> beside = reading.beside_holding(token_bits);
  // Each row beside the index: its count of each query token; and the rows that hold each.
  std::vector<std::uint32_t> beside_counts(beside.size() * phrases);
  std::vector<std::int64_t> beside_hits(phrases, 0);
  for (std::size_t r = 0; r < beside.size(); ++r) {
    for (std::size_t phrase = 0; phrase < phrases; ++phrase) {
      const auto count = beside[r]->count_of(tokens[phrase], token_bits[phrase]);
      beside_counts[r * phrases + phrase] = count;
      beside_hits[phrase] += count > 0;
    }
  }
  std::vector<double> idfs(phrases);
  std::vector<Cursor> cursors;
  for (std::size_t phrase = 0; phrase < phrases; ++phrase) {
    auto it = index.term_ids.find(tokens[phrase]);
    const Postings* postings = it == index.term_ids.end() ? nullptr : &index.postings[it->second];
    const auto held_hits = postings ? reading.hits(*postings) : 0;
    idfs[phrase] = inverse_frequency(reading.rows(), held_hits + beside_hits[phrase]);
    if (!postings) continue;
    Cursor c;
    c.postings = postings;
    c.phrase = phrase;
    c.idf = idfs[phrase];
    c.bound = term_score(c.idf, static_cast<double>(c.postings->max_count),
                         static_cast<double>(c.postings->min_length), average_length) *
              (1 + kRoom);
    cursors.push_back(c);
  }
  std::uint64_t scored = 0;
  const auto ranked = rank(reading, std::move(cursors), phrases, limit, average_length, scored);
  std::vector<Match> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back({index.rowids[r.chunk], -1.0 * r.sum});
  // Rows beside the index are scored term by term in query order as the
  // index's are, and take their place by score, equal scores by row id.
  for (std::size_t r = 0; r < beside.size(); ++r) {
    double sum = 0.0;
    bool holds = false;
    for (std::size_t phrase = 0; phrase < phrases; ++phrase) {
      const auto count = beside_counts[r * phrases + phrase];
      holds = holds || count > 0;
      sum += count > 0 ? term_score(idfs[phrase], static_cast<double>(count), static_cast<double>(beside[r]->length),
                                    average_length)
                       : 0.0;
    }
    if (!holds) continue;
    ++scored;
    out.push_back({beside[r]->rowid, -1.0 * sum});
  }
  if (out.size() > ranked.size()) {
    std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) {
      return a.score < b.score || (a.score == b.score && a.rowid < b.rowid);
    });
    if (out.size() > limit) out.resize(limit);
  }
  holder->scored += scored;
  ++holder->answered;
  return std::optional<std::vector<Match>>(std::move(out));
}

bool load_in_background(const std::string& db_path) {
  std::string file;
  {
    auto conn = open_connection(db_path);
    if (!conn) return false;
    file = database_file(*conn);
  }
  auto holder = g_holders.get(file);
  if (holder->published.get() || holder->reader.busy()) return false;
  return ask_reader(holder, file, Load::yes);
}

void clear() {
  g_holders.clear();
  (void)::malloc_trim(0);
}

const char* fallback_name(Fallback why) {
  switch (why) {
    case Fallback::unloaded: return "not loaded";
    case Fallback::phrase: return "phrase";
    case Fallback::no_counters: return "no counters";
    case Fallback::other_state: return "other state";
    case Fallback::log_short: return "log short";
    case Fallback::many_changes: return "many changes";
    case Fallback::totals: return "totals differ";
  }
  return "";
}

Stats stats_for(Connection& conn) {
  auto holder = g_holders.get(conn);
  const auto view = holder->published.get();
  Stats stats;
  if (view) {
    stats.chunks = static_cast<std::size_t>(view->rows());
    stats.terms = view->index->postings.size();
    stats.postings = view->index->posting_count;
    for (const auto& row : view->beside) stats.postings += row->terms.size();
    stats.erased = view->erased_count;
    stats.beside = view->beside.size();
  }
  stats.full_loads = holder->full_loads;
  stats.appends = holder->appends;
  stats.merges = holder->merges;
  stats.answered = holder->answered;
  stats.statement = holder->statement;
  for (std::size_t why = 0; why < kFallbacks; ++why) stats.statement_because[why] = holder->statement_because[why];
  stats.scored = holder->scored;
  stats.overlaid = holder->overlaid;
  return stats;
}

}  // namespace db::keyword_index
