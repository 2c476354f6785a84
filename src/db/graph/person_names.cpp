#include "db/graph/person_names.hpp"

#include "db/graph/entity_names.hpp"
#include "db/graph/pattern_matcher.hpp"
#include "db/graph/profile.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace db {

namespace {
constexpr std::string_view kProfileId = kProfileEntityId;
constexpr std::string_view kProfileType = "User_Profile";

constexpr std::string_view PERSON_NAME_PATTERN = R"(\b([A-Z][a-z]+(?:\s+[A-Z][a-z]+){1,3})\b)";
constexpr std::string_view COMPANY_SUFFIX_PATTERN =
    "\\b([A-Z][A-Za-z \t&]+(?:Inc\\.?|Corp\\.?|LLC|Ltd\\.?|Limited|Corporation|Company))\\b";
constexpr std::string_view COMPANY_AFTER_AT_FOR_PATTERN = "(?:at|for)[ \t]+([A-Z][A-Za-z \t&]+)";
constexpr std::string_view PERSON_CUES[] = {"name:", "about", "contact", "author", "by", "from:"};

util::Json candidate(std::string name, const char* type, double confidence, std::string evidence) {
  util::Json c = util::Json::object();
  c["name"] = std::move(name);
  c["type"] = type;
  c["confidence"] = confidence;
  c["evidence"] = std::move(evidence);
  return c;
}

// The line a name was found in, as its evidence quotes it: trimmed, and cut
// after kEvidenceLineBytes with "..." when longer. A text without line
// breaks (an HTML page's text is one line) would otherwise give every name
// on it a copy of the whole text.
constexpr std::size_t kEvidenceLineBytes = 200;
std::string quoted_line(std::string_view line) {
  const std::string_view trimmed = util::trim(line);
  if (trimmed.size() <= kEvidenceLineBytes) return std::string(trimmed);
  return std::string(util::cut_at_char_boundary(trimmed, kEvidenceLineBytes)) + "...";
}

// The lines of a text: cut at "\n" (a "\r" before it belongs to the cut); a
// final "\n" starts no extra line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::vector<util::Json> extract_person_names(std::string_view text) {
  const PatternMatcher pattern(PERSON_NAME_PATTERN);
  std::vector<util::Json> out;
  const auto lines = lines_of(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string lowered = util::to_lower(lines[n]);
    bool cue = false;
    for (const auto c : PERSON_CUES) cue = cue || lowered.find(c) != std::string::npos;
    const std::string trimmed = quoted_line(lines[n]);
    for (auto& name : pattern.captures(lines[n])) {
      if (!db::is_plausible_person_name(name)) continue;
      if (cue) {
        out.push_back(candidate(std::move(name), "Person", 0.98, "Found in header: '" + trimmed + "'"));
      } else {
        const double confidence = n < 5 ? 0.98 : n < 20 ? 0.85 : 0.65;
        out.push_back(candidate(std::move(name), "Person", confidence, "Found near document start: '" + trimmed + "'"));
      }
    }
  }
  return out;
}

std::vector<util::Json> extract_company_names(std::string_view text) {
  std::vector<util::Json> out;
  for (const auto& match : PatternMatcher(COMPANY_SUFFIX_PATTERN).captures(text)) {
    const std::string name(util::trim(match));
    out.push_back(candidate(name, "Organization", 0.9, "Found with company suffix: '" + name + "'"));
  }
  for (const auto& match : PatternMatcher(COMPANY_AFTER_AT_FOR_PATTERN).captures(text)) {
    const std::string name(util::trim(match));
    if (name.size() < 4 || util::split_white_space(name).size() > 4) continue;
    out.push_back(candidate(name, "Organization", 0.75, "Found in experience section: 'at " + name + "'"));
  }
  return out;
}


DbResult<std::vector<std::string>> known_person_names(Connection& conn) {
  // The table's own row order; entities has a column named rowid, so the
  // table's row id is _rowid_ (the type index holds it too).
  auto stmt = VTRY(conn.prepare(
      "SELECT LOWER(display_name) FROM entities WHERE entity_type IN ('Person', ?) ORDER BY _rowid_"));
  VTRY_VOID(stmt.bind(1, kProfileType));
  std::vector<std::string> names;
  for (;;) {
    auto row = VTRY(stmt.step());
    if (!row) break;
    std::string name = stmt.column_text(0);
    for (std::string_view word : util::split_white_space(name)) {
      if (word.size() != 1) names.emplace_back(word);
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> find_person_by_name(Connection& conn, std::string_view name) {
  auto stmt = conn.prepare(
      "SELECT entity_id FROM entities WHERE LOWER(display_name) = LOWER(?1)          AND entity_type IN ('Person', "
      "?2) ORDER BY (entity_id = ?3) DESC, entity_id ASC LIMIT 1");
  if (!stmt) return std::nullopt;
  if (!stmt->bind_all(util::trim(name), kProfileType, kProfileId)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

}  // namespace db
