/*
 * Decides whether a document is a résumé, works out whose it is, and writes the owner, the
 * authorship and the employers into the graph. link_resume_entities drives the rest:
 * looks_like_resume lets a document in or ends the work, then name_from_filename proposes an
 * owner, which counts only when the text holds the same name. Without such a name, a
 * high-confidence name extracted from the text is used. The person must have an id before the file
 * and the organisations can be linked to it. Database failures are printed and not returned, so a
 * caller can't tell a partly linked résumé from a complete one.
 */
#include "ingestion/entities/resume_detection.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "db/core/connection.hpp"
#include "db/graph/entities.hpp"
#include "db/core/error.hpp"
#include "db/graph/person_names.hpp"
#include "db/graph/relationships.hpp"
#include "db/graph/entity_names.hpp"
#include "ingestion/formats/extraction_utils.hpp"
#include "util/console.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace resume_detection {

namespace {

// Searched as plain substrings of lower-cased text, so entries must be lower case, and
// "experienced" counts as a hit for "experience".
constexpr std::array<std::string_view, 8> kSectionPhrases = {
    "experience", "education", "skills", "employment history", "work history", "objective",
    "professional summary", "certifications"};

// Compared whole with lower-cased words of the file name. "cv", "resume" and "curriculum" stand
// here as well as being the markers, because the marker must not end up in the person's name.
constexpr std::array<std::string_view, 14> kDroppedWords = {"cv",    "v1",     "v2",     "v3",    "new",
                                                            "copy",  "vitae",  "final",  "draft", "resume",
                                                            "update", "latest", "updated", "curriculum"};

// The last path component; the whole text when there is none.
std::string_view last_component(std::string_view path) {
  const std::string_view name = util::after_last_slash(path);
  return name.empty() ? path : name;
}

// The name without its last extension; a name whose only dot leads keeps it all.
std::string stem_of(std::string_view file_name) {
  const std::string_view name = last_component(file_name);
  const auto dot = name.rfind('.');
  // Only the last extension goes: "lena.holt.pdf" gives "lena.holt", while ".cv" has its dot at 0
  // and stays whole.
  if (dot == std::string_view::npos || dot == 0) return util::lossy_utf8(name);
  return util::lossy_utf8(name.substr(0, dot));
}

bool is_upper(char32_t c) {
  // ASCII is settled by range. U+00C0 is the first upper-case letter beyond it, so ICU is not
  // asked about anything lower.
  return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE));
}
bool is_lower(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c > 0xA9 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE));
}
bool is_letter(char32_t c) {
  return (c < 0x80 && std::isalpha(static_cast<int>(c))) ||
         (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC));
}

// Needs a word that is not empty, since the first code point is read unconditionally. ICU maps
// that character as a string because an upper-case form can be longer than one character. "HOLT"
// gives "Holt".
std::string upper_first_rest_lower(std::string_view word) {
  std::size_t pos = 0;
  const char32_t first = util::next_code_point(word, pos);
  std::string head;
  util::append_utf8(head, first);
  std::string upper;
  icu::UnicodeString::fromUTF8(head).toUpper().toUTF8String(upper);
  return upper + util::to_lower(word.substr(pos));
}

}  // namespace

// `start` marks the beginning of the current piece and `here` the separator that ends it. In
// "lena_cv_2024" the pieces are "lena", "cv" and "2024", so "cv" matches, whereas "cvs" would not.
bool contains_word(std::string_view text, std::string_view word) {
  std::size_t pos = 0, start = 0;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char32_t c = util::next_code_point(text, pos);
    if (!util::is_alphanumeric(c)) {
      if (text.substr(start, here - start) == word && !word.empty()) return true;
      start = pos;
    }
  }
  // The last piece has no separator after it, so the loop never compared it.
  return !word.empty() && text.substr(start) == word;
}

bool looks_like_resume(std::string_view file_name, std::string_view text) {
  const std::string stem = util::to_lower(stem_of(file_name));
  // The stem is lower-cased before it is cut, so words joined by case alone are not separated
  // here: "LenaHoltCV" is one piece, "lenaholtcv", and the section phrases must decide.
  if (contains_word(stem, "resume") || contains_word(stem, "cv") ||
      stem.find("curriculum vitae") != std::string::npos)
    return true;
  const std::string lower = util::to_lower(text);
  int found = 0;
  for (std::string_view phrase : kSectionPhrases)
    if (lower.find(phrase) != std::string::npos) ++found;
  // Each phrase counts once however often it occurs. A single one is not enough, because a word
  // like "experience" is common in other documents.
  return found >= 2;
}

std::vector<std::string> split_words(std::string_view token) {
  std::vector<std::string> words;
  std::string current;
  char32_t previous = 0;
  std::size_t pos = 0;
  while (pos < token.size()) {
    const std::size_t here = pos;
    const char32_t c = util::next_code_point(token, pos);
    // Only a change from lower to upper case cuts. A run of capitals stays together, and a digit
    // before a capital does not cut: "v2Lena" remains one word.
    if (is_upper(c) && previous && is_lower(previous) && !current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
    current.append(token.substr(here, pos - here));
    previous = c;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Cuts the stem at separators first and at case changes second, then filters.
// "LenaHolt-CV-final.pdf" gives Lena, Holt, CV and final; CV marks the file, CV and final are
// dropped, and the result is "Lena Holt".
std::optional<std::string> name_from_filename(std::string_view file_name) {
  const std::string stem = stem_of(file_name);
  std::vector<std::string> words;
  std::string token;
  auto flush = [&] {
    // Neighbouring separators, as in "Lena__Holt", leave nothing to flush between them.
    if (token.empty()) return;
    for (auto& w : split_words(token)) words.push_back(std::move(w));
    token.clear();
  };
  std::size_t pos = 0;
  while (pos < stem.size()) {
    const std::size_t here = pos;
    const char32_t c = util::next_code_point(stem, pos);
    if (util::is_alphanumeric(c) || c == '\'') token.append(stem, here, pos - here);
    else flush();
  }
  flush();

  bool marked = false;
  for (const auto& w : words) {
    const std::string lower = util::to_lower(w);
    marked = marked || lower == "cv" || lower == "resume" || lower == "curriculum";
  }
  // Without a marker word the other words could be any title, so a document recognised by its
  // section phrases alone gets no name from here.
  if (!marked) return std::nullopt;

  std::vector<std::string> kept;
  for (const auto& w : words) {
    const std::string lower = util::to_lower(w);
    if (std::find(kDroppedWords.begin(), kDroppedWords.end(), lower) != kDroppedWords.end()) continue;
    if (std::all_of(w.begin(), w.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    bool letters = true;
    std::size_t p = 0;
    while (p < w.size() && letters) {
      const char32_t c = util::next_code_point(w, p);
      // One character that is neither a letter nor an apostrophe drops the whole word: "Lena2"
      // goes, "O'Brien" stays.
      letters = is_letter(c) || c == '\'';
    }
    if (!letters) continue;
    kept.push_back(upper_first_rest_lower(w));
  }
  // "Lena_CV.pdf" leaves one word and gives nothing, which sends the caller to the names found in
  // the text.
  if (kept.size() < 2 || kept.size() > 4) return std::nullopt;
  std::string name;
  for (const auto& w : kept) name += (name.empty() ? "" : " ") + w;
  return name;
}

}  // namespace resume_detection

void link_resume_entities(const std::string& db_path, std::string_view file_path, std::string_view text) {
  const std::string file_name = util::lossy_utf8(resume_detection::last_component(file_path));
  if (!resume_detection::looks_like_resume(file_name, text)) return;

  std::string person;
  std::string detected_via;
  const std::string lower_text = util::to_lower(text);
  // The candidate must occur in the text with single spaces between its words. Both sides are
  // lower-cased, so the capitals rebuilt from the file name need not match the document's.
  if (auto candidate = resume_detection::name_from_filename(file_name);
      candidate && db::is_plausible_person_name(*candidate) &&
      lower_text.find(util::to_lower(*candidate)) != std::string::npos) {
    person = *candidate;
    detected_via = "filename";
  } else {
    // The first name with a confidence of at least 0.98 wins; later ones are not compared with it.
    for (const auto& c : db::extract_person_names(text)) {
      auto confidence = c.find("confidence");
      if (confidence == c.end() || !confidence->is_number() || confidence->get<double>() < 0.98) continue;
      auto name = c.find("name");
      if (name == c.end() || !name->is_string()) return;
      person = name->get<std::string>();
      detected_via = "header";
      break;
    }
    if (person.empty()) return;
  }

  std::string person_id;
  // The connection goes out of scope before the writes below, which take the path instead. If it
  // cannot be opened, the person is treated as unknown.
  if (auto conn = db::open_connection(db_path)) {
    if (auto found = db::find_person_by_name(*conn, person)) person_id = *found;
  }
  // A person already in the graph is not upserted, so the source and detection metadata are set
  // only when the name was not found.
  if (person_id.empty()) {
    person_id = db::make_entity_id(person, "Person");
    util::Json meta = util::Json::object();
    meta["source"] = "resume_ingestion";
    meta["detected_via"] = detected_via;
    if (auto stored = db::upsert_entity(db_path, person_id, "Person", person, meta); !stored) {
      util::console::err(fmt::format("Failed to upsert resume-detected person {}: {}", person_id,
                                     db::fmt_db_error_redacted(stored.error())));
      // Stops here so that no relationship refers to a person who was not stored.
      return;
    }
  }
  // A failure is reported, but the organisations are still tried.
  if (auto linked = db::add_relationship(db_path, person_id, "AUTHOR_OF", file_name, 0.9); !linked)
    util::console::err(
        fmt::format("Failed to link resume-detected person to file: {}", db::fmt_db_error_redacted(linked.error())));

  // Serves both as the duplicate check and as the limit. Names are compared exactly, so two
  // spellings that differ in case take two places.
  std::set<std::string> taken;
  for (const auto& c : db::extract_company_names(text)) {
    auto confidence = c.find("confidence");
    auto name_it = c.find("name");
    if (confidence == c.end() || !confidence->is_number() || confidence->get<double>() < 0.75) continue;
    if (name_it == c.end() || !name_it->is_string()) continue;
    const std::string name = name_it->get<std::string>();
    // Noise names and the person's own name are passed over before the set is touched, so they
    // don't use up one of the five places.
    if (db::is_noise_name("Organization", name)) continue;
    if (util::equals_ascii_ci(name, person)) continue;
    // A name counts towards the five as soon as it is taken, even if its
    // upsert then fails.
    if (!taken.insert(name).second || taken.size() > 5) continue;
    const std::string org_id = db::make_entity_id(name, "Organization");
    util::Json meta = util::Json::object();
    meta["source"] = "resume_ingestion";
    if (auto stored = db::upsert_entity(db_path, org_id, "Organization", name, meta); !stored) {
      util::console::err(fmt::format("Failed to upsert resume-detected organization {}: {}", org_id,
                                     db::fmt_db_error_redacted(stored.error())));
      continue;
    }
    // The extractor's confidence, at least 0.75 at this point, becomes the value on the link,
    // unlike the fixed 0.9 of the authorship.
    if (auto linked = db::add_relationship(db_path, person_id, "WORKS_FOR", org_id, confidence->get<double>());
        !linked)
      util::console::err(fmt::format("Failed to link {} WORKS_FOR {}: {}", person_id, org_id,
                                     db::fmt_db_error_redacted(linked.error())));
  }
}

}  // namespace ingestion
