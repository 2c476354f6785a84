/*
 * Scores how alike two strings are and uses that score to fold a new label into a list of known
 * ones. Both texts are decoded to code points first, so a multi-byte character counts as one.
 * Labels are lower-cased before scoring, and the caller's list grows only when no known label is
 * close enough.
 */
#include "db/graph/label_snapping.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace db {

namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(util::next_code_point(text, pos));
  return out;
}

}  // namespace

double jaro_winkler(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  const std::size_t longer = std::max(a.size(), b.size());
  // Equal characters pair up only within this distance: a longer text of 6 code points gives 2.
  // The test keeps the unsigned subtraction from wrapping when the longer text has just one.
  const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false), b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  // Both sides hold the same number of matched characters, so j finds a partner for each matched i
  // and stays in range. For "martha" and "marhta" two pairs differ, so t is 1, jaro is 0.944 and
  // the three-letter prefix lifts it to 0.961.
  std::size_t half_transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(half_transpositions / 2);
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
  if (jaro <= 0.7) return jaro;

  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + 0.1 * static_cast<double>(prefix) * (1.0 - jaro);
}

std::string canonical_label(std::string_view candidate, std::vector<std::string>& known) {
  // A full pass of its own, so that an equal label wins over a merely similar one earlier in the
  // list.
  for (const auto& label : known) {
    if (util::equals_ascii_ci(label, candidate)) return label;
  }
  const std::string lowered = util::to_lower(candidate);
  const std::string* best = nullptr;
  double best_score = 0.0;
  for (const auto& label : known) {
    const double score = jaro_winkler(lowered, util::to_lower(label));
    if (score >= kLabelSnapThreshold && (best == nullptr || score > best_score)) {
      best = &label;
      best_score = score;
    }
  }
  if (best != nullptr) return *best;
  known.emplace_back(candidate);
  return std::string(candidate);
}

}  // namespace db
