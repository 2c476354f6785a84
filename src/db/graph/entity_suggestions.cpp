/*
 * Turns the stored chunks of a file into a list of candidate names. suggest_entities_for_file
 * joins the matching chunks into one text and hands it to the recognisers the caller wants, people
 * first, then organisations, then skills. Their candidates share one list, which
 * keep_confident_suggestions filters by score without reordering. Skills are recognised here, from
 * a fixed term list and a pattern; the other two kinds come from their own extractors.
 */
#include "db/graph/entity_suggestions.hpp"

#include <algorithm>

#include "db/graph/graph_support.hpp"
#include "db/graph/pattern_matcher.hpp"
#include "db/graph/person_names.hpp"
#include "util/text.hpp"

namespace db {

using util::Json;

namespace {

// Lies below the three skill scores (0.6, 0.72, 0.85), so by default no skill is dropped.
constexpr double kDefaultMinimum = 0.3;

// The spelling here is the name a candidate gets, whatever case the document uses.
constexpr std::string_view KNOWN_SKILL_TERMS[] = {
    "AI/ML",        "Machine Learning", "Artificial Intelligence", "IoT",       "Internet of Things",
    "Product Management", "Program Management", "Leadership",     "Team Leadership", "Strategy",
    "Strategic Planning", "Cloud Computing", "AWS",               "Azure",     "GCP",
    "Data Science", "Analytics",        "Agile",                   "Scrum",     "Python",
    "Java",         "JavaScript",       "Rust",                    "SQL",       "NoSQL",
    "DevOps",       "CI/CD"};

// Keep these in lower case: they are looked up in lower-cased text.
constexpr std::string_view SKILLS_SECTION_MARKERS[] = {"skills", "expertise", "core competencies"};

// Asks for a capital and at least two more characters, so "Go" is too short and "Kafka" fits.
constexpr std::string_view TECH_TERM_PATTERN = R"(\b([A-Z][A-Za-z0-9+#/\-]{2,})\b)";

Json skill(std::string name, double confidence, std::string evidence) {
  Json c = Json::object();
  c["name"] = std::move(name);
  c["type"] = "Skill";
  c["confidence"] = confidence;
  c["evidence"] = std::move(evidence);
  return c;
}

// A marker anywhere in the text counts for the whole text: with "expertise" in it, "python" scores
// 0.85 wherever it stands, without a marker 0.6. The pattern search runs only when there is a
// marker.
std::vector<Json> skill_candidates(const std::string& text) {
  const std::string lowered = util::to_lower(text);
  bool section = false;
  for (const auto marker : SKILLS_SECTION_MARKERS) section = section || lowered.find(marker) != std::string::npos;
  std::vector<Json> out;
  for (const auto term : KNOWN_SKILL_TERMS) {
    if (lowered.find(util::to_lower(term)) == std::string::npos) continue;
    if (section) {
      out.push_back(skill(std::string(term), 0.85, "Found in skills section: '" + std::string(term) + "'"));
    } else {
      out.push_back(skill(std::string(term), 0.6, "Found in document: '" + std::string(term) + "'"));
    }
  }
  if (section) {
    for (auto& term : PatternMatcher(TECH_TERM_PATTERN).captures(text)) {
      // Listed terms were already reported by the loop above at 0.85; this keeps them from coming
      // back at 0.72.
      if (std::find(std::begin(KNOWN_SKILL_TERMS), std::end(KNOWN_SKILL_TERMS), term) !=
          std::end(KNOWN_SKILL_TERMS)) {
        continue;
      }
      // Built before the term is moved away, or it would quote a moved-from string.
      std::string evidence = "Found technical term near skills section: '" + term + "'";
      out.push_back(skill(std::move(term), 0.72, std::move(evidence)));
    }
  }
  return out;
}

}  // namespace

// The bound is inclusive, and a minimum of 0 also keeps candidates without a score.
std::vector<Json> keep_confident_suggestions(std::vector<Json> candidates, double minimum) {
  std::vector<Json> kept;
  for (auto& c : candidates) {
    double confidence = 0.0;
    if (auto it = c.find("confidence"); it != c.end() && it->is_number()) confidence = it->get<double>();
    if (confidence >= minimum) kept.push_back(std::move(c));
  }
  return kept;
}

DbResult<Json> suggest_entities_for_file(const std::string& db_path, const std::string& filename,
                                         std::optional<double> min_confidence,
                                         const std::optional<std::vector<std::string>>& types) {
  auto conn = VTRY(open_store(db_path));
  // The name of one file: its "%" and "_" are characters, not wildcards.
  auto stmt = VTRY(prepare_bound(conn,
                                 "SELECT content FROM embeddings WHERE source_file LIKE ? ESCAPE '\\' ORDER BY rowid ASC",
                                 like_contains(filename, LikeWildcards::Escape)));
  std::vector<std::string> contents;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;  // a failing step ends the reading with what was read
    if (stmt.column_type(0) == kSqlText) contents.push_back(stmt.column_text(0));
  }
  Json result = Json::object();
  result["filename"] = filename;
  result["candidates"] = Json::array();
  // A file without text chunks still gets the full result shape, with an empty candidate array.
  if (contents.empty()) return result;

  std::string text;
  // The line feed keeps the last word of one chunk from fusing with the first of the next.
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) text += '\n';
    text += contents[i];
  }
  // An absent list wants every type, but a list that is present and empty wants none.
  auto wanted = [&](std::string_view type) {
    return !types || std::find(types->begin(), types->end(), type) != types->end();
  };
  std::vector<Json> candidates;
  if (wanted("Person")) {
    for (auto& c : extract_person_names(text)) candidates.push_back(std::move(c));
  }
  if (wanted("Organization")) {
    for (auto& c : extract_company_names(text)) candidates.push_back(std::move(c));
  }
  if (wanted("Skill")) {
    for (auto& c : skill_candidates(text)) candidates.push_back(std::move(c));
  }
  for (auto& c : keep_confident_suggestions(std::move(candidates), min_confidence.value_or(kDefaultMinimum))) {
    result["candidates"].push_back(std::move(c));
  }
  return result;
}

}  // namespace db
