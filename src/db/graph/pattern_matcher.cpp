/*
 * Holds a compiled PCRE2 pattern and collects its matches over UTF-8 text. The constructor
 * compiles once, and each search reuses that code and its match limit. The searching is done in
 * find_all, which copies the group texts out; captures repairs the input first and keeps only
 * group 1.
 */
#include "db/graph/pattern_matcher.hpp"

// Must come before the include: it makes the unsuffixed pcre2 names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "util/text.hpp"

namespace db {

namespace {
constexpr std::uint32_t kMatchLimit = 1'000'000;
}

struct PatternMatcher::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // Also runs when the constructor throws on a bad pattern, with both pointers still null; the two
  // free functions accept that.
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

PatternMatcher::PatternMatcher(std::string_view pattern) : code_(std::make_unique<Code>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
  if (code_->code == nullptr) throw std::logic_error("invalid pattern: " + std::string(pattern));
  code_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(code_->context, kMatchLimit);
}

PatternMatcher::~PatternMatcher() = default;

std::vector<std::string> PatternMatcher::captures(std::string_view input) const {
  std::string repaired;
  if (!util::is_valid_utf8(input)) {
    repaired = util::lossy_utf8(input);
    input = repaired;
  }
  std::vector<std::string> out;
  for (auto& m : find_all(input)) {
    if (!m.groups.empty() && m.groups[0]) out.push_back(std::move(*m.groups[0]));
  }
  return out;
}

std::vector<PatternMatcher::Match> PatternMatcher::find_all(std::string_view input) const {
  std::vector<Match> out;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  PCRE2_SIZE start = 0;
  while (start <= input.size()) {
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), start,
                               PCRE2_NO_UTF_CHECK, data, code_->context);
    if (rc < 0) break;  // no match, or the match limit was reached
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    Match m{ov[0], ov[1], {}};
    // rc is one more than the highest group that took part, so the groups after it are padded
    // below: with two groups and only the first set, rc is 2.
    for (int g = 1; g < rc; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) {
        m.groups.emplace_back();
      } else {
        m.groups.emplace_back(std::string(input.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
      }
    }
    const auto group_count = pcre2_get_ovector_count(data) - 1;
    while (m.groups.size() < group_count) m.groups.emplace_back();
    out.push_back(std::move(m));
    if (ov[1] > ov[0]) {
      start = ov[1];
    } else {
      // An empty match: step over one character.
      if (ov[1] >= input.size()) break;
      // Without this step the same empty match would be found again forever. A two-byte character
      // moves start by 2, so the next search never begins inside it.
      std::size_t next = ov[1];
      util::next_code_point(input, next);
      start = next;
    }
  }
  pcre2_match_data_free(data);
  return out;
}

}  // namespace db
