// Products and sums stay separate roundings, exactly as in the engine's bm25.
#pragma GCC optimize("fp-contract=off")

#include "db/search/keyword_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>

#include "db/core/connection.hpp"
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
    static util::Mutex mutex;
    static sqlite3* engine GUARDED_BY(mutex) = nullptr;
    static fts5_api* api GUARDED_BY(mutex) = nullptr;
    util::MutexLock lock(mutex);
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

// A chunk row inserted after the index's state, tokenized: its distinct
// tokens in byte order with their counts.
struct NewRow {
  std::int64_t rowid = 0;
  std::uint32_t length = 0;
  std::vector<std::pair<std::string, std::uint32_t>> terms;

  std::uint32_t count_of(std::string_view token) const {
    auto it = std::lower_bound(terms.begin(), terms.end(), token,
                               [](const auto& term, std::string_view t) { return term.first < t; });
    return it != terms.end() && it->first == token ? it->second : 0;
  }
};

// The rows inserted after an index state, in row order: each search scores
// them beside the index, so that new rows are read and tokenized once, by
// one search, and the index itself changes only when a batch of them is
// added to it. Never changed once shared.
struct Pending {
  vector_index::ChangeStamp base;  // the index state the rows follow
  std::vector<std::shared_ptr<const NewRow>> rows;
};

// The state after the first `n` rows that follow `base`, all inserts.
vector_index::ChangeStamp stamp_after(const vector_index::ChangeStamp& base, std::size_t n) {
  auto stamp = base;
  stamp.generation += static_cast<std::int64_t>(n);
  stamp.inserted += static_cast<std::int64_t>(n);
  return stamp;
}

bool same_state(const vector_index::ChangeStamp& a, const vector_index::ChangeStamp& b) {
  return a.token == b.token && a.generation == b.generation;
}

// Rows pending beyond this many are added to the index in the background.
constexpr std::size_t kPendingRowsToAdd = 512;

struct Holder {
  util::SharedMutex mutex;
  std::unique_ptr<Index> index GUARDED_BY(mutex);  // null until the first load
  vector_index::ChangeStamp stamp GUARDED_BY(mutex);
  std::atomic<bool> building{false};
  std::atomic<bool> adding{false};
  // One search at a time reads new rows; the others wait for its list.
  util::Mutex reading;
  util::Mutex pending_mutex;
  std::shared_ptr<const Pending> pending GUARDED_BY(pending_mutex);
  std::atomic<std::uint64_t> full_loads{0}, appends{0}, answered{0}, statement{0}, scored{0};

  std::shared_ptr<const Pending> pending_rows() {
    util::MutexLock lock(pending_mutex);
    return pending;
  }
};

PerDatabase<Holder> g_holders;

// Calls `take(rowid, content)` for each chunk row above `max_rowid`, in row
// order; the content is valid during the call only.
template <typename Take>
DbResult<void> each_row_above(Connection& conn, std::int64_t max_rowid, Take&& take) {
  auto stmt = VTRY(conn.prepare("SELECT rowid, content FROM embeddings WHERE rowid > ? ORDER BY rowid"));
  VTRY_VOID(stmt.bind(1, max_rowid));
  while (VTRY(stmt.step())) take(stmt.column_int(0), stmt.column_view(1));
  return {};
}

// Adds the chunk rows above the index's highest row id; the number of rows read.
DbResult<std::int64_t> add_rows_above(Connection& conn, Index& index, Tokenizer& tokenizer) {
  std::int64_t rows = 0;
  VTRY_VOID(each_row_above(conn, index.max_rowid, [&](std::int64_t rowid, std::string_view content) {
    index.add(rowid, content, tokenizer);
    ++rows;
  }));
  return rows;
}

// Appends the chunk rows above `max_rowid`, tokenized, in row order.
DbResult<void> read_rows_above(Connection& conn, std::int64_t max_rowid, Tokenizer& tokenizer,
                               std::vector<std::shared_ptr<const NewRow>>& rows) {
  std::vector<std::string> tokens;
  VTRY_VOID(each_row_above(conn, max_rowid, [&](std::int64_t rowid, std::string_view content) {
    tokens.clear();
    tokenizer.tokenize(content, FTS5_TOKENIZE_DOCUMENT, [&](std::string_view token) { tokens.emplace_back(token); });
    std::sort(tokens.begin(), tokens.end());
    auto row = std::make_shared<NewRow>();
    row->rowid = rowid;
    row->length = static_cast<std::uint32_t>(tokens.size());
    for (auto& token : tokens) {
      if (!row->terms.empty() && row->terms.back().first == token) {
        ++row->terms.back().second;
      } else {
        row->terms.emplace_back(std::move(token), 1);
      }
    }
    rows.push_back(std::move(row));
  }));
  return {};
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

void build(const std::shared_ptr<Holder>& holder, const std::string& db_path) {
  auto conn = open_connection(db_path);
  auto tokenizer = Tokenizer::make();
  // Counters missing on a new file are put in place outside the read
  // transaction (see the vector loader, which may race to do the same).
  if (conn) (void)vector_index::read_change_stamp(*conn);
  if (conn && tokenizer && conn->exec("BEGIN")) {
    auto stamp = vector_index::read_change_stamp(*conn);
    auto index = std::make_unique<Index>();
    auto rows = add_rows_above(*conn, *index, *tokenizer);
    (void)conn->exec("COMMIT");
    if (rows && stamp.valid()) {
      util::WriterLock lock(holder->mutex);
      // A newer state installed meanwhile (by appends) stays.
      if (!holder->index || holder->stamp.token != stamp.token || holder->stamp.generation <= stamp.generation) {
        holder->index = std::move(index);
        holder->stamp = stamp;
        ++holder->full_loads;
        util::MutexLock pending_lock(holder->pending_mutex);
        holder->pending.reset();
      }
    }
  }
  holder->building.store(false, std::memory_order_release);
}

bool start_build(const std::shared_ptr<Holder>& holder, const std::string& db_path) {
  if (db_path.empty() || holder->building.exchange(true)) return false;
  const bool started = util::start_in_background([holder, db_path] { build(holder, db_path); });
  if (!started) holder->building.store(false, std::memory_order_release);
  return started;
}

// The rows that follow `held` (the index's state, whose last row is
// `held_max_rowid`), at least `changes` of them: the list another search
// read, or that list with the rows after it read from this search's
// snapshot. Null when the rows there do not add up to the changes.
DbResult<std::shared_ptr<const Pending>> rows_since(Holder& holder, Connection& conn, Tokenizer& tokenizer,
                                                    const vector_index::ChangeStamp& held,
                                                    std::int64_t held_max_rowid, std::size_t changes) {
  auto covers = [&](const std::shared_ptr<const Pending>& p) {
    return p && same_state(p->base, held) && p->rows.size() >= changes;
  };
  auto known = holder.pending_rows();
  if (covers(known)) return known;
  util::MutexLock lock(holder.reading);
  known = holder.pending_rows();
  if (covers(known)) return known;
  auto next = std::make_shared<Pending>();
  next->base = held;
  if (known && same_state(known->base, held)) next->rows = known->rows;
  VTRY_VOID(read_rows_above(conn, next->rows.empty() ? held_max_rowid : next->rows.back()->rowid, tokenizer,
                            next->rows));
  if (next->rows.size() != changes) return std::shared_ptr<const Pending>{};
  ++holder.appends;
  util::MutexLock publish(holder.pending_mutex);
  // Rows taken into the index meanwhile left a list of their own in place.
  if (holder.pending == known) holder.pending = next;
  return std::shared_ptr<const Pending>(std::move(next));
}

// Adds the pending rows to the index; what was read after them stays pending.
void add_pending(const std::shared_ptr<Holder>& holder) {
  const auto taken = holder->pending_rows();
  vector_index::ChangeStamp now;
  bool added = false;
  if (taken && !taken->rows.empty()) {
    util::WriterLock lock(holder->mutex);
    if (holder->index && same_state(holder->stamp, taken->base)) {
      for (const auto& row : taken->rows) holder->index->add_counted(row->rowid, row->length, row->terms);
      holder->stamp = now = stamp_after(taken->base, taken->rows.size());
      added = true;
    }
  }
  if (added) {
    auto rest = std::make_shared<Pending>();
    rest->base = now;
    util::MutexLock lock(holder->pending_mutex);
    const std::shared_ptr<const Pending> latest = holder->pending;
    if (latest && same_state(latest->base, taken->base) && latest->rows.size() > taken->rows.size())
      rest->rows.assign(latest->rows.begin() + static_cast<std::ptrdiff_t>(taken->rows.size()), latest->rows.end());
    holder->pending = std::move(rest);
  }
  holder->adding.store(false);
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

std::vector<Ranked> rank(const Index& index, std::vector<Cursor> cursors, std::size_t phrases, std::size_t limit,
                         double average_length, std::uint64_t& scored) {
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
  auto by_statement = [&]() -> DbResult<std::optional<std::vector<Match>>> {
    ++holder->statement;
    return std::optional<std::vector<Match>>{};
  };
  {
    util::ReaderLock lock(holder->mutex);
    if (!holder->index) {
      lock.unlock();
      start_build(holder, file);
      return by_statement();
    }
  }
  // Each term must be one token: a term of several is a phrase, which this
  // index does not keep positions for.
  auto tokenizer = Tokenizer::make();
  if (!tokenizer || terms.empty()) return by_statement();
  std::vector<std::string> tokens;
  for (const auto& term : terms) {
    std::size_t count = 0;
    std::string token;
    tokenizer->tokenize(term, FTS5_TOKENIZE_QUERY, [&](std::string_view t) {
      if (count++ == 0) token = t;
    });
    if (count != 1) return by_statement();
    tokens.push_back(std::move(token));
  }

  // One snapshot for the change check, the rows added and the totals.
  VTRY_VOID(conn.exec("SAVEPOINT keyword_stage"));
  struct Release {
    Connection& conn;
    ~Release() { (void)conn.exec("RELEASE keyword_stage"); }
  } release{conn};
  const auto stamp = vector_index::read_change_stamp(conn);
  const auto totals = VTRY(read_totals(conn));
  if (!stamp.valid() || !totals || totals->rows <= 0) return by_statement();
  bool current = false;
  vector_index::ChangeStamp held;
  std::int64_t held_max_rowid = 0;
  {
    util::ReaderLock lock(holder->mutex);
    current = same_state(holder->stamp, stamp);
    held = holder->stamp;
    if (holder->index) held_max_rowid = holder->index->max_rowid;
  }
  std::shared_ptr<const Pending> pending;
  std::size_t changes = 0;
  if (!current) {
    const std::int64_t newer = stamp.generation - held.generation;
    const bool only_inserts = held.token == stamp.token && newer > 0 && stamp.inserted - held.inserted == newer;
    if (!only_inserts) {
      // An older snapshot than the index's waits for nothing; a newer one with
      // updates or deletes has the index built again.
      if (held.token != stamp.token || newer > 0) start_build(holder, file);
      return by_statement();
    }
    changes = static_cast<std::size_t>(newer);
    pending = VTRY(rows_since(*holder, conn, *tokenizer, held, held_max_rowid, changes));
    if (!pending) {
      // Every insert since the load must lie above the rows held; otherwise build anew.
      {
        util::WriterLock lock(holder->mutex);
        if (same_state(holder->stamp, held)) {
          holder->index.reset();
          holder->stamp = {};
        }
      }
      start_build(holder, file);
      return by_statement();
    }
    if (pending->rows.size() >= kPendingRowsToAdd && !holder->adding.exchange(true) &&
        !util::start_in_background([holder] { add_pending(holder); }))
      holder->adding.store(false);
  }

  util::ReaderLock lock(holder->mutex);
  const Index* index = holder->index.get();
  if (!index || holder->stamp.token != stamp.token) return by_statement();
  // The rows this snapshot holds beyond the index: those of the list that the
  // index has not taken in since this search looked.
  std::span<const std::shared_ptr<const NewRow>> fresh;
  if (pending) {
    const std::int64_t taken = holder->stamp.generation - held.generation;
    if (taken < 0 || taken > static_cast<std::int64_t>(changes)) return by_statement();
    const auto from = static_cast<std::size_t>(taken);
    if (from > 0 && index->max_rowid != pending->rows[from - 1]->rowid) return by_statement();
    fresh = std::span(pending->rows).subspan(from, changes - from);
  } else if (!same_state(holder->stamp, stamp)) {
    return by_statement();
  }
  // The engine reads these from its own index; equal ones say it holds the same chunks.
  std::int64_t fresh_tokens = 0;
  for (const auto& row : fresh) fresh_tokens += row->length;
  if (totals->rows != static_cast<std::int64_t>(index->rowids.size() + fresh.size()) ||
      totals->tokens != index->total_tokens + fresh_tokens)
    return by_statement();
  const double average_length = static_cast<double>(totals->tokens) / static_cast<double>(totals->rows);
  const std::size_t phrases = tokens.size();
  // Each fresh row's count of each query token, and the rows that hold each.
  std::vector<std::uint32_t> fresh_counts(fresh.size() * phrases);
  std::vector<std::int64_t> fresh_hits(phrases, 0);
  for (std::size_t r = 0; r < fresh.size(); ++r) {
    for (std::size_t phrase = 0; phrase < phrases; ++phrase) {
      const auto count = fresh[r]->count_of(tokens[phrase]);
      fresh_counts[r * phrases + phrase] = count;
      fresh_hits[phrase] += count > 0;
    }
  }
  std::vector<double> idfs(phrases);
  std::vector<Cursor> cursors;
  for (std::size_t phrase = 0; phrase < phrases; ++phrase) {
    auto it = index->term_ids.find(tokens[phrase]);
    const Postings* postings = it == index->term_ids.end() ? nullptr : &index->postings[it->second];
    const auto held_hits = postings ? static_cast<std::int64_t>(postings->chunks.size()) : 0;
    idfs[phrase] = inverse_frequency(totals->rows, held_hits + fresh_hits[phrase]);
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
  const auto ranked = rank(*index, std::move(cursors), phrases, limit, average_length, scored);
  std::vector<Match> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back({index->rowids[r.chunk], -1.0 * r.sum});
  // Fresh rows are scored term by term in query order as the index's are;
  // they lie above every row of the index, so among equal scores they come last.
  for (std::size_t r = 0; r < fresh.size(); ++r) {
    double sum = 0.0;
    bool holds = false;
    for (std::size_t phrase = 0; phrase < phrases; ++phrase) {
      const auto count = fresh_counts[r * phrases + phrase];
      holds = holds || count > 0;
      sum += count > 0 ? term_score(idfs[phrase], static_cast<double>(count), static_cast<double>(fresh[r]->length),
                                    average_length)
                       : 0.0;
    }
    if (!holds) continue;
    ++scored;
    out.push_back({fresh[r]->rowid, -1.0 * sum});
  }
  if (out.size() > ranked.size()) {
    std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.score < b.score; });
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
  {
    util::ReaderLock lock(holder->mutex);
    if (holder->index) return false;
  }
  return start_build(holder, file);
}

void clear() { g_holders.clear(); }

Stats stats_for(Connection& conn) {
  auto holder = g_holders.get(conn);
  util::ReaderLock lock(holder->mutex);
  Stats stats;
  if (holder->index) {
    stats.chunks = holder->index->rowids.size();
    stats.terms = holder->index->postings.size();
    stats.postings = holder->index->posting_count;
  }
  stats.full_loads = holder->full_loads;
  stats.appends = holder->appends;
  stats.answered = holder->answered;
  stats.statement = holder->statement;
  stats.scored = holder->scored;
  return stats;
}

}  // namespace db::keyword_index
