// Search and the duplicate-file report for the desktop UI.
#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "db/files/duplicates.hpp"
#include "db/core/error.hpp"
#include "db/search/hybrid_search.hpp"
#include "embedding/embedder.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "util/console.hpp"

namespace app {

namespace {
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kDefaultBudgetMb = 1'024;
constexpr std::uint64_t kMaxBudgetMb = 16'384;
}  // namespace

std::uint64_t duplicate_hash_budget_bytes(std::optional<std::uint64_t> megabytes) {
  return std::min(megabytes.value_or(kDefaultBudgetMb), kMaxBudgetMb) * kMiB;
}

CommandResult cmd_search_memory(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(query, args::text(args, "search_memory", "query"));
  db::SearchFilters filters;
  filters.mode = db::SearchMode::Hybrid;
  // The user's own search also shows documents the system derived.
  filters.include_derived = true;
  auto hits = db::hybrid_search(ctx.state->db_path(), query, filters);
  if (!hits) {
    const auto text = db::fmt_db_error_redacted(hits.error());
    util::console::err("Search error: " + text);
    return std::unexpected("Search failed: " + text);
  }
  util::console::out(fmt::format("Found {} results for query: {}", hits->size(), query));
  util::Json array = util::Json::array();
  for (auto& hit : *hits) array.push_back(std::move(hit));
  return array;
}

CommandResult cmd_get_duplicate_report(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(megabytes, args::optional_count(args, "get_duplicate_report", "hashBudgetMb"));
  const auto db_path = ctx.state->db_path();
  const auto budget = duplicate_hash_budget_bytes(megabytes);
  // The report reads whole files; it already runs on a task thread of its own,
  // so it is simply called here.
  auto report = db::duplicates::find_duplicate_files(db_path, budget);
  if (!report) return std::unexpected(db::fmt_db_error_redacted(report.error()));
  return std::move(*report);
}

CommandResult cmd_get_semantic_search_status(const util::Json&, const CommandContext&) {
  // Embedding a word loads the model on first use; its stand-in means the
  // model is missing.
  const bool semantic = !embedding::embed_text_marked("status").stand_in;
  util::Json status = util::Json::object();
  status["semantic"] = semantic;
  status["model_name"] = std::string(embedding::kEmbeddingModelName);
  status["model_dir"] = (embedding::models_dir() / std::string(embedding::kEmbeddingModelName)).string();
  return status;
}

}  // namespace app
