/*
 * Builds two JSON views of the facts table: a list of everything, and a filtered, counted and
 * paged answer for a caller whose domains may be limited. For the second, the grants are checked
 * before the database is opened. The page comes from stored counts and indexes when these can
 * answer the request, otherwise from a read of the table sorted in memory. Both routes fill the
 * same Page through the same PageFilter, so a change to filtering, order or counting has to be
 * made in both.
 */
#include "db/facts/fact_listing.hpp"

#include <algorithm>
#include <map>

#include "db/facts/fact_args.hpp"
#include "db/facts/fact_domains.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace db::facts {

using util::Json;

namespace {

int status_rank(const std::string& status) {
  if (status == kStatusInferred) return 0;
  if (status == kStatusConfirmed) return 1;
  return 2;
}

// Used by both in-memory sorts. Lower-casing puts "Career" and "career" side by side.
std::tuple<std::string, std::string, std::string> text_key(const Fact& f) {
  return {util::to_lower(f.domain), util::to_lower(f.kind), util::to_lower(f.statement)};
}

// Sorts by a key computed once per element; equal keys keep their order.
template <typename T, typename KeyFn>
void stable_sort_by(std::vector<T>& items, KeyFn key) {
  using Key = decltype(key(items.front()));
  std::vector<std::pair<Key, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(key(items[i]), i);
  // Compares the keys only. The index beside each key is not a tie-breaker; the stable sort keeps
  // equal keys in their incoming order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  // Each index occurs once, so each element is moved from once.
  for (auto& [k, i] : keys) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// A negative number, a fraction or a string such as "10" gives nothing, so the caller's default
// applies instead of an error.
std::optional<std::uint64_t> non_negative_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

Json page_form(const Fact& fact, bool compact) {
  const Json full = Json(fact);
  Json out = Json::object();
  if (compact) {
    for (const char* key : {"id", "ref", "domain", "kind", "statement", "status", "version", "parent_id", "disputed"}) {
      out[key] = full[key];
    }
    return out;
  }
  // disputed and updated_at are held back from their own places and written right after parent_id,
  // and dispute_group is dropped. Since parent_id triggers both, a full form without that key
  // would lose them.
  for (const auto& [key, value] : full.items()) {
    if (key == "dispute_group" || key == "disputed" || key == "updated_at") continue;
    out[key] = value;
    if (key == "parent_id") {
      out["disputed"] = full["disputed"];
      out["updated_at"] = full["updated_at"];
    }
  }
  return out;
}

// Status rank (inferred, confirmed, other), then lower-cased domain, kind, statement.
std::tuple<int, std::string, std::string, std::string> list_sort_key(const Fact& fact) {
  auto [d, k, s] = text_key(fact);
  return {status_rank(fact.status), std::move(d), std::move(k), std::move(s)};
}

}  // namespace

DbResult<Json> list_facts(const std::string& db_path) {
  auto conn = VTRY(open_db(db_path));
  auto facts = VTRY(query_fact_rows(conn));
  if (!facts.empty()) stable_sort_by(facts, list_sort_key);
  Json out = Json::array();
  for (const auto& f : facts) out.push_back(Json(f));
  return out;
}

// A wrong format, tag list or identifier is an error. A query, flag, limit or offset of the wrong
// type is ignored, as if it had not been sent.
DbResult<GetFactsArgs> parse_get_facts_args(const Json& args) {
  GetFactsArgs out;
  if (const Json* format = member(args, "format"); format && !format->is_null()) {
    if (*format == "compact") {
      out.compact = true;
    } else if (*format != "full") {
      return std::unexpected(DbError::query("format must be 'full' or 'compact'"));
    }
  }
  for (const char* name : {"domain", "tags", "kind"}) {
    const Json* v = member(args, name);
    if (std::string_view(name) == "tags") {
      if (v) out.tags = VTRY(tags_arg(v));
      continue;
    }
    // Null or blank text means no filter on that field, not a search for an empty name.
    if (!v || v->is_null() || (v->is_string() && util::trim(v->get_ref<const std::string&>()).empty())) continue;
    auto id = VTRY(identifier_arg(name, v));
    (std::string_view(name) == "domain" ? out.domain : out.kind) = std::move(id);
  }
  if (const Json* q = member(args, "query"); q && q->is_string()) {
    // Lowered once here, because page_from_table looks for it in the lower-cased statement.
    std::string lowered = util::to_lower(util::trim(q->get_ref<const std::string&>()));
    if (!lowered.empty()) out.query = std::move(lowered);
  }
  if (const Json* flag = member(args, "include_unconfirmed"); flag && flag->is_boolean()) {
    out.include_unconfirmed = flag->get<bool>();
  }
  out.limit = non_negative_integer(member(args, "limit"));
  out.offset = non_negative_integer(member(args, "offset"));
  return out;
}

namespace {

std::vector<Json> facts_to_json_list(const std::vector<Fact>& facts, std::uint64_t offset, std::uint64_t page_size,
                                     bool compact) {
  std::vector<Json> page;
  for (std::uint64_t i = offset; i < facts.size() && page.size() < page_size; ++i) {
    page.push_back(page_form(facts[i], compact));
  }
  return page;
}

// Which facts get_facts answers with, asked of a fact's domain, kind and status.
struct PageFilter {
  // Both members are references, so the arguments and the grants must outlive the filter. In
  // get_facts they are the caller's parameters.
  const GetFactsArgs& args;
  const std::optional<std::vector<std::string>>& granted;

  // No grant list at all lets every domain through, while an empty one lets none through. The
  // domain and kind filters compare exactly, including case.
  bool visible(std::string_view domain, std::string_view kind) const {
    if (granted && !domain_granted(*granted, domain)) return false;
    if (args.domain && *args.domain != domain) return false;
    return !args.kind || *args.kind == kind;
  }
  // Rejected facts are never returned, even with include_unconfirmed.
  bool returned(std::string_view status) const {
    return status == kStatusConfirmed || (args.include_unconfirmed && status != kStatusRejected);
  }
};

struct Page {
  // The three counts cover every matching fact; only the window is cut to the requested page.
  std::uint64_t total = 0;
  std::uint64_t unconfirmed_hidden = 0;
  std::uint64_t disputed = 0;
  std::vector<Fact> window;
};

// Reads the whole table and sorts in memory: any filter, any row.
DbResult<Page> page_from_table(Connection& conn, const PageFilter& filter, std::uint64_t offset,
                               std::uint64_t page_size) {
  const GetFactsArgs& args = filter.args;
  // Rows a cheap test refuses are never copied out of the engine.
  auto all = VTRY(query_fact_summaries(conn, [&](std::string_view domain, std::string_view kind, std::string_view status) {
    return status != kStatusRejected && filter.visible(domain, kind);
  }));
  std::vector<FactRow> kept;
  Page page;
  for (auto& row : all) {
    const Fact& f = row.fact;
    if (f.status == kStatusRejected || !filter.visible(f.domain, f.kind)) continue;
    // One shared tag is enough; a fact need not carry all the requested tags.
    if (!args.tags.empty() && std::none_of(args.tags.begin(), args.tags.end(), [&](const std::string& t) {
          return std::find(f.tags.begin(), f.tags.end(), t) != f.tags.end();
        }))
      continue;
    if (args.query && util::to_lower(f.statement).find(*args.query) == std::string::npos) continue;
    // Tested after the tags and the query, so the hidden count covers only facts that would match
    // the request if they were confirmed.
    if (!filter.returned(f.status)) {
      ++page.unconfirmed_hidden;
      continue;
    }
    kept.push_back(std::move(row));
  }
  if (!kept.empty()) stable_sort_by(kept, [](const FactRow& r) { return text_key(r.fact); });
  page.total = kept.size();
  page.disputed = static_cast<std::uint64_t>(
      std::count_if(kept.begin(), kept.end(), [](const FactRow& r) { return r.fact.disputed; }));
  // Only the page's facts need their fields and sources decoded.
  for (std::uint64_t i = offset; i < page.total && page.window.size() < page_size; ++i) {
    decode_content(kept[i]);
    page.window.push_back(std::move(kept[i].fact));
  }
  return page;
}

// A fact is disputed while another open fact shares its dispute group.
constexpr std::string_view kDisputedTest =
    "dispute_group IS NOT NULL AND status != 'rejected' AND typeof(dispute_group) = 'text' AND EXISTS (SELECT 1 "
    "FROM facts g WHERE g.dispute_group = facts.dispute_group AND g.status != 'rejected' AND g.rowid != "
    "facts.rowid)";

// The page from the stored keys, the per-group counts and the page index:
// the counts say which run of one lower-cased domain and kind holds the
// offset, and only that run's index entries are walked. Nothing when a text
// or tag filter is set or a row has no key; the table is read then.
DbResult<std::optional<Page>> page_from_index(Connection& conn, const PageFilter& filter, std::uint64_t offset,
                                              std::uint64_t page_size) {
  if (!filter.args.tags.empty() || filter.args.query) return std::optional<Page>{};
  // Unreadable rows have no key, and a database put back from an older
  // backup has neither keys nor their index until the next start.
  auto unkeyed = conn.prepare("SELECT EXISTS (SELECT 1 FROM facts INDEXED BY idx_facts_unkeyed WHERE sort_key IS NULL)");
  // INDEXED BY makes prepare fail when the index does not exist. That failure is taken as a reason
  // to read the table, so it must not be passed on as an error.
  if (!unkeyed || !VTRY(unkeyed->step()) || unkeyed->column_int(0) != 0) return std::optional<Page>{};
  Page page;
  // `exact`: every fact of the run with a returned status is answered, so the
  // index alone decides; else each row's domain and kind are tested too.
  struct Run {
    std::uint64_t kept = 0;
    bool exact = true;
  };
  // The ordered map walks the groups in byte order, which has to agree with the order of the sort
  // keys in the index.
  std::map<std::string, Run> runs;
  auto groups = VTRY(conn.prepare("SELECT status, domain, kind, n FROM fact_page_counts"));
  while (VTRY(groups.step())) {
    const std::string_view status = groups.column_view(0), domain = groups.column_view(1),
                           kind = groups.column_view(2);
    // A negative count would turn into a huge number once unsigned.
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(groups.column_int(3), 0));
    if (status == kStatusRejected) continue;
    const bool visible = filter.visible(domain, kind);
    if (!filter.returned(status)) {
      if (visible) page.unconfirmed_hidden += n;
      continue;
    }
    // Groups are lower-cased but the filter is not, so "Career" and "career" share a run while
    // only one of them may be visible. Such a run is marked inexact.
    Run& run = runs[fact_sort_group(domain, kind)];
    if (visible) {
      run.kept += n;
      page.total += n;
    } else {
      run.exact = false;
    }
  }
  std::vector<std::int64_t> rowids;
  std::uint64_t before = 0;
  // Each index holds its facts in key order, equal keys in table order.
  const std::string where =
      std::string(filter.args.include_unconfirmed
                      ? " FROM facts INDEXED BY idx_facts_open_page WHERE status != 'rejected'"
                      : " FROM facts INDEXED BY idx_facts_page WHERE status = 'user_confirmed'") +
      " AND sort_key >= ? AND sort_key < ? ORDER BY sort_key, rowid LIMIT ? OFFSET ?";
  // With runs of 30, 40 and 50 facts, offset 60 and a page of 50: the first run is passed over,
  // the second skips 30 and gives 10, and the third skips none and gives 40.
  for (const auto& [group, run] : runs) {
    if (rowids.size() >= page_size) break;
    if (before + run.kept <= offset) {
      before += run.kept;
      continue;
    }
    std::uint64_t skip = offset > before ? offset - before : 0;
    before += run.kept;
    const std::uint64_t wanted = page_size - rowids.size();
    std::string upper = group;
    // The group must end in a byte just below this one. The half-open range from group to upper
    // then holds the keys that begin with the group and no others.
    upper.back() = '\x02';
    auto stmt = VTRY(conn.prepare((run.exact ? "SELECT rowid" : "SELECT rowid, domain, kind") + where));
    // SQL can limit and skip only when every row of the run counts. An inexact run is read with
    // limit -1, which SQLite takes as no limit, and is filtered and skipped in the loop below.
    VTRY_VOID(stmt.bind_all(group, upper, run.exact ? static_cast<std::int64_t>(wanted) : std::int64_t{-1},
                            run.exact ? static_cast<std::int64_t>(skip) : std::int64_t{0}));
    // OFFSET has already skipped these rows; skipping again would lose facts from the page.
    if (run.exact) skip = 0;
    while (rowids.size() < page_size && VTRY(stmt.step())) {
      // Domain and kind are selected only for inexact runs, so exact must be tested first.
      if (!run.exact && !filter.visible(stmt.column_view(1), stmt.column_view(2))) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      rowids.push_back(stmt.column_int(0));
    }
  }
  auto one = VTRY(conn.prepare("SELECT " + std::string(kFactColumns) + ", " + std::string(kDisputedTest) +
                               " FROM facts WHERE rowid = ?"));
  // Reads the facts in the order the rowids were gathered, which is the page order.
  for (const std::int64_t rowid : rowids) {
    VTRY_VOID(one.reset());
    VTRY_VOID(one.bind(1, rowid));
    if (!VTRY(one.step())) return std::optional<Page>{};
    auto fact = fact_from_row(one);
    // A row that cannot be read is left out of every count: the table decides.
    if (!fact) return std::optional<Page>{};
    // Column 12 is the disputed test appended after kFactColumns. A column added to that list
    // moves it.
    fact->disputed = one.column_int(12) != 0;
    page.window.push_back(std::move(*fact));
  }
  // Counts disputes among all matching facts, not just those on the page, as page_from_table does.
  auto disputed = VTRY(conn.prepare("SELECT status, domain, kind FROM facts INDEXED BY idx_facts_dispute_group WHERE " +
                                    std::string(kDisputedTest)));
  while (VTRY(disputed.step())) {
    if (filter.returned(disputed.column_view(0)) && filter.visible(disputed.column_view(1), disputed.column_view(2))) {
      ++page.disputed;
    }
  }
  return std::optional<Page>(std::move(page));
}

}  // namespace

DbResult<Json> get_facts(const std::string& db_path, const GetFactsArgs& args,
                         const std::optional<std::vector<std::string>>& granted) {
  if (granted) {
    // Asking for a domain outside the grants is refused by name. Without a domain filter, a caller
    // with some grants gets those domains only, and one with none is refused.
    if (args.domain && !domain_granted(*granted, *args.domain)) {
      return std::unexpected(DbError::query(access_denied_domain_message(*args.domain)));
    }
    if (!args.domain && granted->empty()) {
      return std::unexpected(DbError::query(access_denied_any_domain_message()));
    }
  }
  auto conn = VTRY(open_db(db_path));
  const PageFilter filter{args, granted};
  // No limit gives 50; 0 becomes 1 and 1000 becomes 200.
  const std::uint64_t page_size = std::clamp<std::uint64_t>(args.limit.value_or(50), 1, 200);
  const std::uint64_t offset = args.offset.value_or(0);
  // The counts, the index and the rows are read from one snapshot.
  auto snapshot = VTRY(Transaction::begin(conn));
  std::optional<Page> indexed = VTRY(page_from_index(conn, filter, offset, page_size));
  const Page page = indexed ? std::move(*indexed) : VTRY(page_from_table(conn, filter, offset, page_size));
  VTRY_VOID(snapshot.commit());
  auto facts = facts_to_json_list(page.window, 0, page_size, args.compact);
  const std::uint64_t returned = facts.size();
  Json out = Json::object();
  out["total"] = page.total;
  out["returned"] = returned;
  out["offset"] = offset;
  // With 120 matches, offset 50 and 50 returned, the next offset is 100. From there 20 are
  // returned, 120 is reached and the answer is null, as it is for an offset past the end.
  out["next_offset"] = offset + returned < page.total ? Json(offset + returned) : Json(nullptr);
  out["format"] = args.compact ? "compact" : "full";
  out["unconfirmed_hidden"] = page.unconfirmed_hidden;
  out["disputed"] = page.disputed;
  // Null tells the reader that there is no restriction, unlike a list.
  out["accessible_domains"] = granted ? Json(*granted) : Json(nullptr);
  out["facts"] = Json::array();
  for (auto& p : facts) out["facts"].push_back(std::move(p));
  return out;
}

}  // namespace db::facts
