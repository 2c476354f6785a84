/*
 * Scans text line by line for a word followed by "member of" and another word, and records the
 * link in the graph tables. The person must already be known, whereas the project is created when
 * needed. Only a failure to open the database is reported; a link that cannot be written is passed
 * over and the scan goes on.
 */
#include "ingestion/entities/project_links.hpp"

#include <cctype>
#include <vector>

#include <unicode/uchar.h>

#include "db/core/connection.hpp"
#include "db/graph/person_names.hpp"
#include "db/graph/entity_names.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

// The subquery numbers the new row one above the highest, or 1 in an empty table.
constexpr std::string_view kInsertProject =
    "INSERT OR IGNORE INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, (SELECT "
    "COALESCE(MAX(rowid), 0) + 1 FROM entities), 'Project', ?)";
constexpr std::string_view kInsertMembership =
    "INSERT OR IGNORE INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) VALUES "
    "(?, ?, 'VOLUNTEERS_WITH', ?, 0.85)";

// Removes these characters everywhere, not just at the ends: "Atlas's." becomes "Atlass".
std::string strip_quotes_and_stops(std::string_view word) {
  std::string out;
  for (char c : word)
    if (c != ',' && c != '.' && c != '"' && c != '\'') out.push_back(c);
  return out;
}

bool is_project_name(std::string_view project) {
  if (project.empty()) return false;
  std::size_t pos = 0;
  const char32_t first = util::next_code_point(project, pos);
  const bool upper_first = (first >= U'A' && first <= U'Z') || (first >= 0xC0 && u_isupper(static_cast<UChar32>(first)));
  if (!upper_first) return false;
  pos = 0;
  while (pos < project.size()) {
    const char32_t cp = util::next_code_point(project, pos);
    if (cp == U'-' || cp == U'_') continue;
    // std::isalnum is defined only for values that fit an unsigned char, so it gets ASCII alone.
    // "Blue-Sky_2" passes, "Blue/Sky" does not.
    if (cp < 0x80 ? !std::isalnum(static_cast<int>(cp)) : !util::is_alphanumeric(cp)) return false;
  }
  return true;
}

void insert_link(db::Connection& conn, const std::string& person_id, const std::string& project) {
  if (auto stmt = conn.prepare(kInsertProject); stmt && stmt->bind_all(project, project)) (void)stmt->run();
  // Built from both ends, so the same pair gives the same id each time.
  const std::string triple_id = person_id + "_member_of_" + project;
  if (auto stmt = conn.prepare(kInsertMembership); stmt && stmt->bind_all(triple_id, person_id, project))
    (void)stmt->run();
}

}  // namespace

db::SqlResult<void> link_project_membership(const std::string& db_path, std::string_view text) {
  auto conn = db::open_connection(db_path);
  if (!conn) return std::unexpected(conn.error());

  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = util::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const std::vector<std::string_view> words = util::split_white_space(line);
    if (words.size() < 4) continue;
    // Adding to i avoids unsigned wrap-around. "Sam, Member of Atlas." matches at i = 0 and gives
    // Sam and Atlas.
    for (std::size_t i = 0; i + 3 < words.size(); ++i) {
      if (util::to_lower(words[i + 1]) != "member" || util::to_lower(words[i + 2]) != "of") continue;
      const std::string name = strip_quotes_and_stops(words[i]);
      const std::string project = strip_quotes_and_stops(words[i + 3]);
      const std::optional<std::string> person = db::find_person_by_name(*conn, name);
      if (!person) continue;
      if (!is_project_name(project) || db::is_noise_name("Project", project)) continue;
      insert_link(*conn, *person, project);
    }
  }
  return {};
}

}  // namespace ingestion
