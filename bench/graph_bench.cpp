// The knowledge-graph tools at 20,000 entities and 100,000 relationships, on
// one core: the first browse page, one half-way through, a query with an exact subject
// and a substring object filter, and queries with substring filters only.
// Target: each call under 20 ms median.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_database.hpp"
#include "db/core/connection.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tools/graph.hpp"
#include "platform/current_paths.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

constexpr int kEntities = 20'000;
constexpr int kRelationships = 100'000;

mcp_server::McpServerState& connector() {
  static mcp_server::McpServerState state = [] {
    const std::string p = bench::fresh_database("graph");
    auto conn = db::open_connection(p);
    if (!conn || !conn->exec("BEGIN")) std::abort();
    auto entity = conn->prepare("INSERT INTO entities (entity_id, entity_type, display_name) VALUES (?, ?, ?)");
    auto triple = conn->prepare(
        "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) "
        "VALUES (?, ?, ?, ?, 0.9)");
    if (!entity || !triple) std::abort();
    const char* types[] = {"Person", "Organization", "Skill", "Project"};
    for (int i = 0; i < kEntities; ++i) {
      if (!entity->reset() ||
          !entity->bind_all("e" + std::to_string(i), std::string(types[i % 4]), "Entity " + std::to_string(i)) ||
          !entity->run())
        std::abort();
    }
    const char* predicates[] = {"KNOWS", "WORKS_AT", "HAS_SKILL", "PART_OF", "MENTIONS"};
    for (int i = 0; i < kRelationships; ++i) {
      const std::string s = "e" + std::to_string(i % kEntities);
      const std::string o = "e" + std::to_string((i * 7919 + 13) % kEntities);
      const std::string pr = predicates[i % 5];
      if (!triple->reset() || !triple->bind_all(s + "_" + pr + "_" + o + "_" + std::to_string(i), s, pr, o) ||
          !triple->run())
        std::abort();
    }
    if (!conn->exec("COMMIT")) std::abort();
    platform::set_current_paths(p, std::filesystem::path(p).parent_path().string());
    return mcp_server::McpServerState{};
  }();
  return state;
}

void run_tool(benchmark::State& bench, decltype(&mcp_server::handle_browse_knowledge_graph) tool, const Json& args) {
  auto& state = connector();
  for (auto _ : bench) {
    Json reply = mcp_server::render_tool_reply(1, tool(state, "bench-agent", "127.0.0.1", args));
    if (!reply["result"]["structuredContent"].contains("total")) bench.SkipWithError("no page answered");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_BrowseKnowledgeGraph(benchmark::State& bench) {
  run_tool(bench, mcp_server::handle_browse_knowledge_graph, {{"limit", 200}});
}

// Half-way through: the skipped rows are read too.
void BM_BrowseKnowledgeGraphDeep(benchmark::State& bench) {
  run_tool(bench, mcp_server::handle_browse_knowledge_graph, {{"limit", 200}, {"offset", 50'000}});
}

void BM_QueryKnowledgeGraph(benchmark::State& bench) {
  run_tool(bench, mcp_server::handle_query_knowledge_graph, {{"subject", "e1234"}, {"object_contains", "e1"}});
}

// Substring filters alone: the predicate filter picks index ranges from the
// few distinct predicates, the object filter is tested inside them.
void BM_QueryKnowledgeGraphContains(benchmark::State& bench) {
  run_tool(bench, mcp_server::handle_query_knowledge_graph, {{"predicate_contains", "skill"}, {"object_contains", "e19"}});
}

// An object substring alone: every entry of the lower-cased object index is read.
void BM_QueryKnowledgeGraphObjectContains(benchmark::State& bench) {
  run_tool(bench, mcp_server::handle_query_knowledge_graph, {{"object_contains", "e19"}});
}

BENCHMARK(BM_BrowseKnowledgeGraph)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BrowseKnowledgeGraphDeep)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_QueryKnowledgeGraph)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_QueryKnowledgeGraphContains)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_QueryKnowledgeGraphObjectContains)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
