/*
 * Turns loosely typed JSON arguments into the values the facts store keeps, or into an error text
 * meant for the caller. The functions share one pattern: check for absence and type, trim, then
 * apply limits and normalisation. Only the source check touches the database, because it has to
 * know which documents are derived. Optional arguments that are absent give an empty value, while
 * the identifier and the statement are required.
 */
#include "db/facts/fact_args.hpp"

#include <algorithm>

#include "db/provenance/provenance.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace db::facts {

using util::Json;

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

std::string trim_id(std::string_view id) { return std::string(util::trim(id)); }

// Builds the result one code point at a time, so the limit of 40 counts characters and not bytes.
// " Work History " becomes "work_history".
DbResult<std::string> identifier_arg(std::string_view name, const Json* value) {
  const std::string required = "'" + std::string(name) + "' is required";
  if (!value || !value->is_string()) return std::unexpected(DbError::query(required));
  const std::string_view trimmed = util::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::unexpected(DbError::query(required));
  const std::string lowered = util::to_lower(trimmed);
  std::string out;
  std::size_t chars = 0;
  bool valid = true;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const char32_t cp = util::next_code_point(lowered, pos);
    ++chars;
    if (util::is_white_space(cp)) {
      // Each white-space character gives its own underscore, so two inner spaces become "__".
      out += '_';
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
               cp == '-') {
      out += static_cast<char>(cp);
    } else {
      valid = false;
    }
  }
  // Checked after the loop so that one message covers both a bad character and excess length.
  if (!valid || chars > 40) {
    return std::unexpected(DbError::query("'" + std::string(name) +
                                          "' must be letters, digits, '_' or '-' (max 40 chars), got '" +
                                          std::string(trimmed) + "'"));
  }
  return out;
}

DbResult<std::string> statement_arg(const Json* value) {
  if (!value || !value->is_string()) return std::unexpected(DbError::query("'statement' is required"));
  const std::string_view trimmed = util::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::unexpected(DbError::query("'statement' is required"));
  if (util::char_count(trimmed) > 1000) {
    return std::unexpected(DbError::query("'statement' must be at most 1000 characters"));
  }
  return std::string(trimmed);
}

DbResult<Json> fields_arg(const Json* value) {
  // Absent and null both mean no structured values and give an empty object.
  if (!value || value->is_null()) return Json::object();
  if (!value->is_object()) {
    return std::unexpected(DbError::query("'fields' must be an object of structured values (dates, numbers, titles)"));
  }
  return *value;
}

DbResult<std::vector<std::string>> tags_arg(const Json* value) {
  std::vector<std::string> out;
  if (!value) return out;
  const auto refuse = [] { return std::unexpected(DbError::query("'tags' must be an array of strings")); };
  if (!value->is_array()) return refuse();
  // All elements are checked before the first is used, so a single non-string refuses the whole
  // array.
  for (const auto& tag : *value) {
    if (!tag.is_string()) return refuse();
  }
  for (const auto& tag : *value) {
    std::string t = util::to_lower(util::trim(tag.get_ref<const std::string&>()));
    // Blank tags and repeats are dropped without an error; the first occurrence keeps its place,
    // so "Go", "go " and "sql" give "go", "sql".
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

DbResult<std::vector<Json>> sources_arg(Connection& conn, const Json* value) {
  std::vector<Json> out;
  if (!value) return out;
  if (!value->is_array()) {
    return std::unexpected(DbError::query("'sources' must be an array of {file, note?} objects"));
  }
  std::vector<std::string> derived;
  for (const auto& path : VTRY(list_derived_documents(conn))) derived.push_back(util::to_lower(path));
  for (const auto& item : *value) {
    const Json* file = member(item, "file");
    if (!file || !file->is_string() || util::trim(file->get_ref<const std::string&>()).empty()) {
      return std::unexpected(DbError::query("each source needs a non-empty 'file'"));
    }
    std::string stored(util::trim(file->get_ref<const std::string&>()));
    std::replace(stored.begin(), stored.end(), '\\', '/');
    // The lower-cased key serves the comparison only; the stored path keeps its letter case and
    // any leading "./".
    std::string key = util::to_lower(stored);
    while (key.starts_with("./")) key.erase(0, 2);
    for (const auto& d : derived) {
      // A partial path also matches when it starts at a component boundary: "cv.md" hits
      // "out/cv.md" but not "out/mycv.md". The size test comes first because the index of the
      // character before the suffix would otherwise wrap around.
      if (d == key || (d.size() > key.size() && d.ends_with(key) && d[d.size() - key.size() - 1] == '/')) {
        return std::unexpected(DbError::query("source '" + stored +
                                              "' is a derived (generated) document and cannot back a fact — cite "
                                              "the primary source instead"));
      }
    }
    Json source = Json::object();
    source["file"] = stored;
    // A note that is blank or not a string is left out, and the source is still accepted.
    if (const Json* note = member(item, "note"); note && note->is_string()) {
      const std::string_view n = util::trim(note->get_ref<const std::string&>());
      if (!n.empty()) source["note"] = std::string(n);
    }
    out.push_back(std::move(source));
  }
  return out;
}

// "  Led a   Team " becomes "led a team", so statements differing only in spacing or case compare
// equal.
std::string normalize_statement(std::string_view statement) {
  std::string joined;
  for (const auto word : util::split_white_space(statement)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return util::to_lower(joined);
}

}  // namespace db::facts
