// The facts store at 10,000 facts, on one core: an agent's get_facts page and
// a proposal answered as a duplicate (the duplicate search reads the whole
// table). Target: each call under 20 ms median. And a deep page: offset 50,000
// of all domains at 70,000 facts (target under 10 ms median), beside the same
// page read from the whole table (one row without its page key sends it there),
// and the page where the index walk is longest: every fact of one domain and
// kind, unconfirmed ones included.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "bench_database.hpp"
#include "db/core/connection.hpp"
#include "db/facts/fact_listing.hpp"
#include "db/facts/fact_proposals.hpp"
#include "db/facts/facts.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr int kFacts = 10'000;

// Spread cycles through five domains and 17 kinds, and Unkeyed is the same data with one page key
// removed. OneKind puts every row under career and skill.
enum class Shape { Spread, Unkeyed, OneKind };

// Rows as the store writes them, page key included.
std::string make_database(int facts, const std::string& area, Shape shape = Shape::Spread) {
  const std::string p = bench::fresh_database(area);
  auto conn = db::open_connection(p);
  // All rows go in under one transaction, so the inserts do not each pay for a commit. Any failure
  // aborts, since timings over a partly filled table would mean nothing.
  if (!conn || !conn->exec("BEGIN")) std::abort();
  auto insert = conn->prepare(
      "INSERT INTO facts (id, domain, kind, statement, fields, tags, sources, status, version, updated_at, sort_key) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, '2025-01-01T00:00:00.000Z', ?)");
  if (!insert) std::abort();
  const char* domains[] = {"career", "health", "finance", "legal", "personal"};
  for (int i = 0; i < facts; ++i) {
    const bool one = shape == Shape::OneKind;
    // 5 and 17 share no factor, so a domain and kind pair comes back every 85 rows: fact-0 and
    // fact-85 are both career and kind0.
    const std::string domain = one ? "career" : domains[i % 5], kind = one ? "skill" : "kind" + std::to_string(i % 17),
                      statement = "Statement number " + std::to_string(i) + " about the user's work and life";
    // The values are bound in the column order of the INSERT; version and updated_at are literals
    // there. Every fourth fact is inferred, the rest user_confirmed.
    if (!insert->reset() ||
        !insert->bind_all("fact-" + std::to_string(i), domain, kind, statement,
                          std::string(R"({"title":"Engineer","start":"2020-01"})"), std::string(R"(["a","b"])"),
                          std::string(R"([{"file":"notes/cv.md"}])"),
                          std::string(i % 4 == 0 ? "inferred" : "user_confirmed"),
                          db::facts::fact_sort_key(domain, kind, statement)) ||
        !insert->run())
      std::abort();
  }
  if (!conn->exec("COMMIT")) std::abort();
  // Runs after the commit as a statement of its own, and touches only fact-0.
  if (shape == Shape::Unkeyed && !conn->exec("UPDATE facts SET sort_key = NULL WHERE id = 'fact-0'")) std::abort();
  return p;
}

const std::string& db_path() {
  // Built on the first call and then shared by the page and duplicate benchmarks, which both call
  // it before their timed loops.
  static const std::string path = make_database(kFacts, "facts");
  return path;
}

// The offset must leave a full page behind it. Of 70,000 facts 17,500 are inferred, so 52,500
// confirmed ones remain and offset 50,000 still finds 50 rows without the unconfirmed.
void deep_page(benchmark::State& state, const std::string& path, bool unconfirmed = false) {
  const auto args =
      db::facts::parse_get_facts_args({{"offset", 50'000}, {"limit", 50}, {"include_unconfirmed", unconfirmed}});
  const std::optional<std::vector<std::string>> granted = std::vector<std::string>{"*"};
  for (auto _ : state) {
    auto r = db::facts::get_facts(path, *args, granted);
    // A short page counts as a failure too, because it would not measure the same work.
    if (!r || (*r)["returned"] != 50) state.SkipWithError("get_facts failed");
    benchmark::DoNotOptimize(r);
  }
}
void BM_GetFactsDeepPage(benchmark::State& state) {
  // Static because the library may call this function several times, for repetitions and to settle
  // the iteration count; the 70,000 rows are inserted once.
  static const std::string path = make_database(70'000, "facts-deep");
  deep_page(state, path);
}
void BM_GetFactsDeepPageFromTable(benchmark::State& state) {
  static const std::string path = make_database(70'000, "facts-deep-table", Shape::Unkeyed);
  deep_page(state, path);
}
void BM_GetFactsDeepPageOneKind(benchmark::State& state) {
  static const std::string path = make_database(70'000, "facts-deep-one-kind", Shape::OneKind);
  deep_page(state, path, true);
}
// Five repetitions reported as aggregates give the median that the target is stated in.
BENCHMARK(BM_GetFactsDeepPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetFactsDeepPageFromTable)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetFactsDeepPageOneKind)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetFactsPage(benchmark::State& state) {
  const auto& path = db_path();
  // A fifth of the 10,000 facts are career, 1,500 of them confirmed, so the limit of 50 is what
  // ends the page.
  const auto args = db::facts::parse_get_facts_args({{"domain", "career"}, {"limit", 50}});
  const std::optional<std::vector<std::string>> granted = std::vector<std::string>{"*"};
  for (auto _ : state) {
    auto r = db::facts::get_facts(path, *args, granted);
    if (!r) state.SkipWithError("get_facts failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ProposeDuplicate(benchmark::State& state) {
  const auto& path = db_path();
  // Must equal what make_database writes for i = 0 in domain, kind and statement; a change to the
  // wording there has to be repeated here.
  const Json proposal = {{"domain", "career"}, {"kind", "kind0"},
                         {"statement", "Statement number 0 about the user's work and life"},
                         {"sources", {{{"file", "notes/cv.md"}}}}};
  for (auto _ : state) {
    auto r = db::facts::propose_facts(path, {proposal}, "bench-agent", std::nullopt);
    // Requiring one duplicate keeps the timing on the duplicate answer and not on some other
    // outcome of the proposal.
    if (!r || (*r)["duplicates"] != 1) state.SkipWithError("not answered as a duplicate");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_GetFactsPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProposeDuplicate)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
