/*
 * Looks up people among the entities, counting the user's own profile as a person, either as a
 * list of known names or as the id behind one name. Both compare in lower case through SQLite's
 * LOWER, which by default folds ASCII letters only.
 */
#include "db/person_names.hpp"

#include "util/text.hpp"

namespace db {

namespace {
constexpr std::string_view kProfileId = "profile-default";
constexpr std::string_view kProfileType = "User_Profile";
}  // namespace

// Returns whole names plus their words, leaving out one-byte words: "Ann B Lee" gives "ann", "lee"
// and "ann b lee". Duplicates are kept, so a one-word name appears twice.
DbResult<std::vector<std::string>> known_person_names(Connection& conn) {
  auto stmt = conn.prepare("SELECT LOWER(display_name) FROM entities WHERE entity_type IN ('Person', ?)");
  if (!stmt) return std::unexpected(DbError::query(stmt.error()));
  if (auto rc = stmt->bind(1, kProfileType); !rc) return std::unexpected(DbError::query(rc.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(DbError::query(row.error()));
    if (!*row) break;
    std::string name = stmt->column_text(0);
    for (std::string_view word : util::split_white_space(name)) {
      if (word.size() != 1) names.emplace_back(word);
    }
    names.push_back(std::move(name));
  }
  return names;
}

// When several entities share the name, the profile wins, then the smallest id. A query failure
// looks the same as no match.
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
