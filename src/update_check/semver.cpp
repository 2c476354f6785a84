/*
 * Reads version texts and requirement texts, and decides how versions order and which of them a
 * requirement accepts. Both parsers cut the text with split and check the pieces with read_number
 * and read_identifiers, so a malformed piece makes the whole result empty. Ordering runs from the
 * three numbers to the pre-release and, when asked for, the build metadata. Requirement matching
 * reuses the same pre-release order, so ranges and is_newer_version agree on what comes first.
 */
#include "update_check/semver.hpp"

#include <algorithm>
#include <charconv>

namespace update_check {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A decimal number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s) {
  // "0" passes and "01" does not. Checking the digits first also rules out an empty text and
  // signs.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow through ec: 18446744073709551615 is read, 18446744073709551616 is
  // refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives at least one part and keeps empty ones: "" yields one empty part and "1." yields "1" and
// "". Callers rely on this to refuse stray separators, since an empty part is neither a number nor
// an identifier. The parts are views into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<std::vector<std::string>> read_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  std::vector<std::string> ids;
  for (auto part : split(s, '.')) {
    if (!identifier_chars(part)) return std::nullopt;
    // Applies to pre-releases only: "1.0.0-01" is refused while "1.0.0+01" is read. An identifier
    // with a letter, such as "0a", passes either way.
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    ids.emplace_back(part);
  }
  return ids;
}

// Compares digit texts of unlimited length without converting them, so no value can overflow. "10"
// against "9" is decided by the length of the stripped texts, "12" against "15" by their
// characters. "007" and "7" have equal value, so the longer text ranks higher.
int compare_numeric_text(const std::string& a, const std::string& b) {
  // Values first; texts of equal value (build metadata may have leading zeros) by length.
  const auto strip = [](const std::string& s) {
    const auto nz = s.find_first_not_of('0');
    return nz == std::string::npos ? std::string_view() : std::string_view(s).substr(nz);
  };
  const auto sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb) {
      c = compare_numeric_text(a[i], b[i]);
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters: "1" comes before "alpha".
      c = na ? -1 : 1;
    } else {
      c = a[i].compare(b[i]);
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  // All shared positions are equal, so the shorter list ranks lower: "alpha" comes before
  // "alpha.1".
  return a.size() < b.size() ? -1 : 1;
}

// Pre-release order: no pre-release ranks above any pre-release.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  return compare_identifier_lists(a, b);
}

// Compares instead of subtracting, because an unsigned 64-bit difference would wrap and not fit an
// int.
template <class T>
int cmp(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The build part is cut off before the search for '-', since it may contain hyphens itself: in
  // "1.0.0+a-b" the hyphen does not start a pre-release. A second '+' stays in the build text and
  // is refused as an identifier character.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = read_identifiers(core.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // The first hyphen starts the pre-release and later ones belong to it: "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = read_identifiers(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto major = read_number(parts[0]), minor = read_number(parts[1]), patch = read_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string to_string(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // An empty list adds nothing, not even its lead character, so the output of a parsed version can
  // be parsed again.
  const auto join = [&](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? lead : '.') + ids[i];
  };
  join('-', v.pre);
  join('+', v.build);
  return out;
}

int compare_versions(const Version& a, const Version& b, bool with_build) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (int c = compare_pre(a.pre, b.pre)) return c;
  if (!with_build) return 0;
  // Without build metadata ranks below with it.
  if (a.build.empty() || b.build.empty()) return a.build.empty() == b.build.empty() ? 0 : (a.build.empty() ? -1 : 1);
  return compare_identifier_lists(a.build, b.build);
}

std::string_view strip_v_prefix(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// Build metadata counts here through the default with_build, so "1.0.0+2" is newer than "1.0.0+1".
// Only the candidate loses its prefix; if either text does not parse, the answer is false.
bool is_newer_version(std::string_view current, std::string_view candidate) {
  const auto cur = parse_version(current);
  const auto cand = parse_version(strip_v_prefix(candidate));
  return cur && cand && compare_versions(*cand, *cur) > 0;
}

// A missing minor or patch stands for the whole range below it. The code expects patch to be set
// only together with minor, which parse_comparator ensures.
bool Comparator::matches(const Version& v) const {
  const auto exact = [&] {
    if (v.major != major) return false;
    if (minor && v.minor != *minor) return false;
    if (patch && (v.patch != *patch || v.pre != pre)) return false;
    return true;
  };
  const auto greater = [&] {
    if (v.major != major) return v.major > major;
    // With no minor given, a version of the same major lies inside the named range, not above it.
    // So ">1.2" refuses 1.2.5 and accepts 1.3.0, while ">=1.2" accepts both because exact() covers
    // the range.
    if (!minor) return false;
    if (v.minor != *minor) return v.minor > *minor;
    if (!patch) return false;
    if (v.patch != *patch) return v.patch > *patch;
    return compare_pre(v.pre, pre) > 0;
  };
  const auto less = [&] {
    if (v.major != major) return v.major < major;
    if (!minor) return false;
    if (v.minor != *minor) return v.minor < *minor;
    if (!patch) return false;
    if (v.patch != *patch) return v.patch < *patch;
    return compare_pre(v.pre, pre) < 0;
  };
  switch (op) {
    case Op::Wildcard:
      return true;
    case Op::Exact:
      return exact();
    case Op::Greater:
      return greater();
    case Op::GreaterEq:
      return exact() || greater();
    case Op::Less:
      return less();
    case Op::LessEq:
      return exact() || less();
    case Op::Tilde:
      if (v.major != major || (minor && v.minor != *minor)) return false;
      if (!patch) return true;
      // "~1.7.3" accepts 1.7.3 and 1.7.9, but neither 1.7.2 nor 1.8.0.
      return v.patch != *patch ? v.patch > *patch : compare_pre(v.pre, pre) >= 0;
    case Op::Caret:
      if (v.major != major) return false;
      if (!minor) return true;
      // "^1.2" accepts 1.9.0, while "^0.2" accepts only 0.2 patches.
      if (!patch) return major > 0 ? v.minor >= *minor : v.minor == *minor;
      // The leftmost nonzero number must stay fixed. "^1.2.3" accepts 1.9.0, "^0.2.3" accepts
      // 0.2.9 but not 0.3.0, and "^0.0.3" accepts no other patch.
      if (major > 0) {
        if (v.minor != *minor) return v.minor > *minor;
        if (v.patch != *patch) return v.patch > *patch;
      } else if (*minor > 0) {
        if (v.minor != *minor) return false;
        if (v.patch != *patch) return v.patch > *patch;
      } else if (v.minor != *minor || v.patch != *patch) {
        return false;
      }
      // Reached only when all three numbers are equal, so the pre-release decides.
      return compare_pre(v.pre, pre) >= 0;
  }
  return false;
}

// All comparators must accept the version. A pre-release must also pass the check below:
// ">=1.2.0-alpha" accepts 1.2.0-beta but not 1.3.0-beta, and "*" accepts no pre-release at all.
bool Requirement::matches(const Version& v) const {
  for (const auto& c : comparators)
    if (!c.matches(v)) return false;
  if (v.pre.empty()) return true;
  // A pre-release matches only a requirement that names a pre-release of the same version.
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
    return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
  });
}

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_wildcard(std::string_view s) { return s == "*" || s == "x" || s == "X"; }

std::optional<Comparator> parse_comparator(std::string_view text) {
  text = trim_blanks(text);
  Comparator c;
  bool has_op = true;
  using Op = Comparator::Op;
  // The two-character operators are tried first; otherwise ">=1" would be taken as ">" followed by
  // the unreadable "=1".
  if (text.starts_with(">="))
    c.op = Op::GreaterEq, text.remove_prefix(2);
  else if (text.starts_with("<="))
    c.op = Op::LessEq, text.remove_prefix(2);
  else if (text.starts_with('>'))
    c.op = Op::Greater, text.remove_prefix(1);
  else if (text.starts_with('<'))
    c.op = Op::Less, text.remove_prefix(1);
  else if (text.starts_with('='))
    c.op = Op::Exact, text.remove_prefix(1);
  else if (text.starts_with('~'))
    c.op = Op::Tilde, text.remove_prefix(1);
  else if (text.starts_with('^'))
    c.op = Op::Caret, text.remove_prefix(1);
  else
    has_op = false;
  text = trim_blanks(text);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    // Build metadata must be well formed but is then dropped, as it plays no part in matching.
    if (!read_identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre_text;
  // Kept apart from pre_text so that "1.2.3-", whose pre-release text is empty, is refused instead
  // of read as "1.2.3".
  bool has_pre = false;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre_text = text.substr(dash + 1);
    has_pre = true;
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  if (is_wildcard(parts[0])) {
    // A leading wildcard stands alone: "*" and "*.*" are read, ">=*" and "*.1" are not.
    if (has_op || has_pre) return std::nullopt;
    for (auto p : parts)
      if (!is_wildcard(p)) return std::nullopt;
    c.op = Op::Wildcard;
    return c;
  }
  const auto major = read_number(parts[0]);
  if (!major) return std::nullopt;
  c.major = *major;
  bool wildcard_seen = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (is_wildcard(parts[i])) {
      wildcard_seen = true;
      continue;
    }
    // No number may follow a wildcard, so "1.*.3" is refused and patch is never set without minor.
    if (wildcard_seen) return std::nullopt;
    const auto n = read_number(parts[i]);
    if (!n) return std::nullopt;
    (i == 1 ? c.minor : c.patch) = *n;
  }
  if (has_pre) {
    // A pre-release needs all three numbers: "1.2-alpha" is refused.
    if (!c.patch) return std::nullopt;
    auto pre = read_identifiers(pre_text, true);
    if (!pre) return std::nullopt;
    c.pre = std::move(*pre);
  }
  // Without an operator, "1.8.*" accepts just the 1.8 patches, while "1.8.1" acts as "^1.8.1".
  if (!has_op) c.op = wildcard_seen ? Op::Exact : Op::Caret;
  return c;
}

}  // namespace

std::optional<Requirement> parse_requirement(std::string_view text) {
  Requirement r;
  // An empty text or a trailing comma leaves an empty part, which parse_comparator refuses, so a
  // parsed requirement holds at least one comparator.
  for (auto part : split(text, ',')) {
    auto c = parse_comparator(part);
    if (!c) return std::nullopt;
    r.comparators.push_back(std::move(*c));
  }
  return r;
}

}  // namespace update_check
