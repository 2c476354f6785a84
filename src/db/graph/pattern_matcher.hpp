#pragma once
// Perl-style regular expressions over UTF-8 text for the name recognisers:
// PCRE2 with UTF and UCP (Unicode \b and \s; bracket ranges stay ASCII),
// leftmost-first, with a match limit so no text can make a search run away.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {

class PatternMatcher {
 public:
  // The pattern must be valid; the recognisers' patterns are constants.
  explicit PatternMatcher(std::string_view pattern);
  ~PatternMatcher();
  PatternMatcher(const PatternMatcher&) = delete;
  PatternMatcher& operator=(const PatternMatcher&) = delete;

  // Group 1 of every match, left to right without overlap, each search going
  // on where the previous match ended. Invalid UTF-8 in `text` reads as U+FFFD.
  std::vector<std::string> captures(std::string_view text) const;

  struct Match {
    std::size_t begin = 0, end = 0;                   // byte offsets of the whole match
    std::vector<std::optional<std::string>> groups;  // groups 1..n; nothing when a group took no part
  };
  // Every match, left to right without overlap. `text` must be valid UTF-8
  // (repair it with util first) so the offsets refer to it.
  std::vector<Match> find_all(std::string_view text) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace db
