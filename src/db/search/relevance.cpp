/*
 * Turns the merged order of search hits into an integer score and sorts by it.
 * score_search_results starts each hit from its rank, adds or takes fixed points for what its
 * text, file name and path contain, adds points for vector similarity, and hands the list to
 * sort_by_relevance_score. Whether the query names a person is settled once before the loop and
 * selects which file-name rules apply. Hit text is lower-cased here but terms are used as given,
 * so terms must arrive in lower case to match. Nothing is kept between calls.
 */
#include "db/search/relevance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "db/core/store_support.hpp"
#include "util/text.hpp"

namespace db {

namespace {

constexpr std::array<std::string_view, 6> kPayWords = {"pay", "bonus", "salary", "target", "equity", "compensation"};
// Holds "benefits" besides the pay words: that term switches on the file-name weights without
// earning the 22 points of a pay word.
constexpr std::array<std::string_view, 7> kIntentTriggers = {"pay",    "bonus",   "salary",      "target",
                                                             "equity", "benefits", "compensation"};
struct Weighted {
  std::string_view word;
  std::int32_t amount;
};
// Order matters, as scoring stops at the first word found in the name: "resume strategy.docx" gets
// 25, not 25 - 20.
constexpr std::array<Weighted, 6> kIntentFileWords = {
    {{"preference", 55}, {"criteria", 25}, {"resume", 25}, {"strategy", -20}, {"execution", -20}, {"research", -20}}};
// The groups are tried A, B, C and the first match ends the search. "career research.docx"
// therefore gets 60 here, although "career" in group B would match it too.
constexpr std::array<std::string_view, 8> kPersonGroupA = {
    "preference", "resume", "biography", "executive bio", "job search", "career research", "criteria", "cover letter"};
// Found anywhere in the name, so "bio" inside a longer word such as "symbiosis" counts as well.
constexpr std::array<std::string_view, 4> kPersonGroupB = {"profile", "career", "bio", "cv"};
constexpr std::array<std::string_view, 8> kPersonGroupC = {"execution", "plan",     "outreach",  "template",
                                                           "email-response", "activity", "agent-test", "hermes"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& words, std::string_view value) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Signed 32-bit addition that wraps instead of overflowing.
std::int32_t add(std::int32_t a, std::int64_t b) {
  // Unsigned arithmetic is modulo 2^32, which also serves negative amounts: 50 plus -20 adds
  // 4294967276 and comes back as 30.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Drops the fraction towards zero: 0.83 gives 45.65 and so 45 points, -0.5 gives -27. NaN has to
// leave first because clamp would pass it on, and converting NaN or an out-of-range double to an
// integer is undefined.
std::int32_t similarity_points(double sim) {
  if (std::isnan(sim)) return 0;
  const double product = sim * 55.0;
  const double clamped = std::clamp(product, -2147483648.0, 2147483647.0);
  return static_cast<std::int32_t>(std::trunc(clamped));
}

std::int64_t score_key(const util::Json& hit) {
  auto it = hit.find("relevance_score");
  if (it == hit.end()) return 0;
  // Unsigned values go to the next branch, since one above INT64_MAX has no signed form and must
  // read as 0.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
  }
  return 0;
}

}  // namespace

bool may_name_person(const std::vector<std::string>& terms) { return !terms.empty() && terms.size() <= 3; }

// One term inside one name is enough. The test runs one way only: a name inside a longer term does
// not count.
bool names_person(const std::vector<std::string>& terms, const std::vector<std::string>& person_names) {
  if (!may_name_person(terms)) return false;
  for (const auto& term : terms) {
    for (const auto& name : person_names) {
      if (has(name, term)) return true;
    }
  }
  return false;
}

// For the single term "salary" and no person, the first of two hits, "docs/salary.csv" with "base
// salary" as content and similarity 0.5, gets 2 for rank, 20 for the name, 14 for the content, 22
// as a pay word, -10 as a spreadsheet and 27 for similarity: 75.
std::vector<util::Json> score_search_results(const std::vector<std::string>& terms,
                                             const std::vector<std::string>& person_names,
                                             std::vector<util::Json> hits) {
  const bool person = names_person(terms, person_names);
  const bool intent = std::any_of(terms.begin(), terms.end(), [](const std::string& t) { return is_one_of(kIntentTriggers, t); });
  const auto n = static_cast<std::int32_t>(hits.size());
  for (std::int32_t i = 0; i < n; ++i) {
    auto& hit = hits[static_cast<std::size_t>(i)];
    // Of ten hits the first starts at 10 and the last at 1, so the merged order decides between
    // hits that earn the same points.
    std::int32_t score = n - i;
    auto content_it = hit.find("content");
    const std::string content = util::to_lower(content_it != hit.end() && content_it->is_string()
                                                   ? content_it->get_ref<const std::string&>()
                                                   : std::string());
    auto source_it = hit.find("source_file");
    // Without a source file a hit gets none of the points in this block, content matches included;
    // it keeps its rank and similarity points.
    if (source_it != hit.end() && source_it->is_string()) {
      const std::string& source = source_it->get_ref<const std::string&>();
      const std::string path = util::to_lower(source);
      const std::string name = util::to_lower(file_name_of(source));
      for (const auto& term : terms) {
        // A term in the name earns 20 and not the 8 for the path as well.
        if (has(name, term)) {
          score = add(score, 20);
        } else if (has(path, term)) {
          score = add(score, 8);
        }
        if (has(content, term)) score = add(score, 14);
        if (is_one_of(kPayWords, term) && has(content, term)) score = add(score, 22);
      }
      if (intent) {
        for (const auto& w : kIntentFileWords) {
          if (has(name, w.word)) {
            score = add(score, w.amount);
            break;
          }
        }
      }
      const bool spreadsheet = [&](std::string_view text) {
        return text.ends_with(".xlsx") || text.ends_with(".csv");
      }(person ? std::string_view(name) : std::string_view(path));
      if (person) {
        if (contains_any(name, kPersonGroupA)) {
          score = add(score, 60);
        } else if (contains_any(name, kPersonGroupB)) {
          score = add(score, 40);
        } else if (contains_any(name, kPersonGroupC)) {
          score = add(score, -35);
        } else if (spreadsheet) {
          // Reached only when no group matched: for a person query "resume.xlsx" keeps its 60
          // points.
          score = add(score, -30);
        }
        auto type = hit.find("document_type");
        if (type != hit.end() && type->is_string() &&
            (*type == "rich_text" || *type == "document" || *type == "text")) {
          score = add(score, 5);
        }
        auto stage = hit.find("search_type");
        if (stage != hit.end() && stage->is_string() && *stage == "filename_match") score = add(score, 25);
      } else if (spreadsheet) {
        score = add(score, -10);
      }
    }
    if (auto sim = hit.find("vector_similarity"); sim != hit.end() && sim->is_number()) {
      score = add(score, similarity_points(sim->get<double>()));
    }
    hit["relevance_score"] = score;
  }
  sort_by_relevance_score(hits);
  return hits;
}

void sort_by_relevance_score(std::vector<util::Json>& hits) {
  // Each score is read once, not at every comparison.
  std::vector<std::pair<std::int64_t, std::size_t>> order(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) order[i] = {score_key(hits[i]), i};
  // Only the scores are compared, not the positions; the stable sort is what leaves equal scores
  // in their incoming order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<util::Json> sorted;
  sorted.reserve(hits.size());
  // Each position occurs once in `order`, so no hit is moved from twice.
  for (const auto& [score, i] : order) sorted.push_back(std::move(hits[i]));
  hits = std::move(sorted);
}

}  // namespace db
