#include "db/facts/fact_listing.hpp"

#include <algorithm>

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
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (auto& [k, i] : keys) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

std::optional<std::uint64_t> non_negative_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

Json page_form(const Fact& fact, bool compact) {
  const Json full = fact_to_json(fact);
  Json out = Json::object();
  if (compact) {
    for (const char* key : {"id", "ref", "domain", "kind", "statement", "status", "version", "parent_id", "disputed"}) {
      out[key] = full[key];
    }
    return out;
  }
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

}  // namespace

std::tuple<int, std::string, std::string, std::string> list_sort_key(const Fact& fact) {
  auto [d, k, s] = text_key(fact);
  return {status_rank(fact.status), std::move(d), std::move(k), std::move(s)};
}

DbResult<Json> list_facts(const std::string& db_path) {
  auto conn = VTRY(open_db(db_path));
  auto facts = VTRY(query_fact_rows(conn));
  if (!facts.empty()) stable_sort_by(facts, list_sort_key);
  Json out = Json::array();
  for (const auto& f : facts) out.push_back(fact_to_json(f));
  return out;
}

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
    if (!v || v->is_null() || (v->is_string() && util::trim(v->get_ref<const std::string&>()).empty())) continue;
    auto id = VTRY(identifier_arg(name, v));
    (std::string_view(name) == "domain" ? out.domain : out.kind) = std::move(id);
  }
  if (const Json* q = member(args, "query"); q && q->is_string()) {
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

std::vector<Json> facts_to_json_list(const std::vector<Fact>& facts, std::uint64_t offset, std::uint64_t page_size,
                                     bool compact) {
  std::vector<Json> page;
  for (std::uint64_t i = offset; i < facts.size() && page.size() < page_size; ++i) {
    page.push_back(page_form(facts[i], compact));
  }
  return page;
}

DbResult<Json> get_facts(const std::string& db_path, const GetFactsArgs& args,
                         const std::optional<std::vector<std::string>>& granted) {
  if (granted) {
    if (args.domain && !domain_granted(*granted, *args.domain)) {
      return std::unexpected(DbError::query(access_denied_domain_message(*args.domain)));
    }
    if (!args.domain && granted->empty()) {
      return std::unexpected(DbError::query(access_denied_any_domain_message()));
    }
  }
  auto conn = VTRY(open_db(db_path));
  // Rows a cheap test refuses are never copied out of the engine.
  auto all = VTRY(query_fact_summaries(conn, [&](std::string_view domain, std::string_view kind, std::string_view status) {
    if (status == kStatusRejected) return false;
    if (granted && !domain_granted(*granted, domain)) return false;
    if (args.domain && *args.domain != domain) return false;
    return !args.kind || *args.kind == kind;
  }));
  std::vector<FactRow> kept;
  std::uint64_t unconfirmed_hidden = 0;
  for (auto& row : all) {
    const Fact& f = row.fact;
    if (granted && !domain_granted(*granted, f.domain)) continue;
    if (f.status == kStatusRejected) continue;
    if (args.domain && *args.domain != f.domain) continue;
    if (args.kind && *args.kind != f.kind) continue;
    if (!args.tags.empty() && std::none_of(args.tags.begin(), args.tags.end(), [&](const std::string& t) {
          return std::find(f.tags.begin(), f.tags.end(), t) != f.tags.end();
        }))
      continue;
    if (args.query && util::to_lower(f.statement).find(*args.query) == std::string::npos) continue;
    if (f.status != kStatusConfirmed && !args.include_unconfirmed) {
      ++unconfirmed_hidden;
      continue;
    }
    kept.push_back(std::move(row));
  }
  if (!kept.empty()) stable_sort_by(kept, [](const FactRow& r) { return text_key(r.fact); });
  const std::uint64_t total = kept.size();
  const auto disputed = static_cast<std::uint64_t>(
      std::count_if(kept.begin(), kept.end(), [](const FactRow& r) { return r.fact.disputed; }));
  const std::uint64_t page_size = std::clamp<std::uint64_t>(args.limit.value_or(50), 1, 200);
  const std::uint64_t offset = args.offset.value_or(0);
  // Only the page's facts need their fields and sources decoded.
  std::vector<Fact> window;
  for (std::uint64_t i = offset; i < total && window.size() < page_size; ++i) {
    decode_content(kept[i]);
    window.push_back(std::move(kept[i].fact));
  }
  auto page = facts_to_json_list(window, 0, page_size, args.compact);
  const std::uint64_t returned = page.size();
  Json out = Json::object();
  out["total"] = total;
  out["returned"] = returned;
  out["offset"] = offset;
  out["next_offset"] = offset + returned < total ? Json(offset + returned) : Json(nullptr);
  out["format"] = args.compact ? "compact" : "full";
  out["unconfirmed_hidden"] = unconfirmed_hidden;
  out["disputed"] = disputed;
  out["accessible_domains"] = granted ? Json(*granted) : Json(nullptr);
  out["facts"] = Json::array();
  for (auto& p : page) out["facts"].push_back(std::move(p));
  return out;
}

}  // namespace db::facts
