#pragma once
// Strict semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and the version
// requirements of blocked lists. Ordering follows SemVer precedence, with
// build metadata deciding last so that no two different texts compare equal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_check {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build metadata identifiers
};

// Nothing unless `text` is exactly a SemVer 2.0.0 version (no prefix, no blanks).
std::optional<Version> parse_version(std::string_view text);

// "major.minor.patch[-pre][+build]"
std::string to_string(const Version& v);

// <0, 0, >0. `with_build` false compares by precedence only.
int compare_versions(const Version& a, const Version& b, bool with_build = true);

// `text` without its leading lower-case "v" characters.
std::string_view strip_v_prefix(std::string_view text);

// True when the candidate (after strip_v_prefix) reads and orders above `current`.
bool is_newer_version(std::string_view current, std::string_view candidate);

// A requirement such as ">=1.2, <1.8.2", "~1.7" or "1.8.1" (caret); nothing
// when it does not read.
struct Comparator;
struct Requirement {
  std::vector<Comparator> comparators;
  bool matches(const Version& v) const;
};
struct Comparator {
  enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::vector<std::string> pre;
  bool matches(const Version& v) const;
};
std::optional<Requirement> parse_requirement(std::string_view text);

}  // namespace update_check
