/*
 * Builds entity ids from names and judges whether a name is fit for use, by word lists and Unicode
 * letter properties. The noise test handles length, the type's own name and listed words itself,
 * then passes person names on to the person test, which checks word by word. The lists hold
 * lower-case words, so text is lower-cased before each lookup. Nothing here keeps state or touches
 * the database.
 */
#include "db/graph/entity_names.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace db {

namespace {

// Looked up for inner words alone, so a particle at either end of a name must pass the ordinary
// word checks.
constexpr std::array<std::string_view, 18> kParticles = {"de",  "da",  "di",  "du",  "la",  "le",
                                                         "al",  "el",  "st",  "van", "von", "del",
                                                         "der", "den", "bin", "ten", "ter", "della"};

// Compared with the letters-only core of a single word, so entries need to be lower-case single
// words without outer punctuation. Keep the array size equal to the number of words: a larger size
// would leave empty entries at the end.
constexpr std::array<std::string_view, 142> kNotNameWords = {
    "director",     "manager",     "president",  "vice",       "senior",     "junior",       "chief",
    "officer",      "engineer",    "developer",  "architect",  "analyst",    "consultant",   "specialist",
    "coordinator",  "administrator", "assistant", "executive", "supervisor", "associate",    "intern",
    "founder",      "cofounder",   "owner",      "ceo",        "cto",        "cfo",          "coo",
    "cpo",          "vp",          "evp",        "svp",        "head",       "lead",         "staff",
    "principal",    "product",     "program",    "project",    "software",   "hardware",     "data",
    "engineering",  "marketing",   "sales",      "finance",    "operations", "strategy",     "designer",
    "technical",    "business",    "global",     "regional",   "general",    "dear",         "hiring",
    "sincerely",    "regards",     "thanks",     "thank",      "hello",      "hi",           "first",
    "last",         "middle",      "full",       "name",       "sent",       "date",         "subject",
    "from",         "cc",          "bcc",        "email",      "phone",      "tel",          "address",
    "member",       "age",         "birth",      "gender",     "status",     "signature",    "to",
    "at",           "of",          "the",        "and",        "for",        "with",         "in",
    "on",           "resume",      "curriculum", "vitae",      "cover",      "letter",       "summary",
    "objective",    "experience",  "education",  "skills",     "references", "contact",      "profile",
    "certifications", "awards",    "publications", "projects", "languages",  "interests",    "about",
    "introduction", "page",        "inc",        "llc",        "ltd",        "limited",      "corp",
    "corporation",  "company",     "co",         "group",      "holdings",   "partners",     "motors",
    "labs",         "lab",         "systems",    "technologies", "technology", "solutions",  "services",
    "university",   "college",     "school",     "institute",  "bank",       "foundation",   "association",
    "society",      "office"};

constexpr std::array<std::string_view, 22> kPlaceholders = {
    "na",    "n/a",  "tbd",    "none",  "name",   "user",   "item",    "misc",    "test",         "skill",
    "title", "other", "person", "people", "skills", "entity", "project", "unknown", "company", "industry",
    "organization", "organisation"};

// Matched against the whole name, not its words: "new" alone is noise, while "new york" does not
// match.
constexpr std::array<std::string_view, 35> kStopWords = {
    "a",    "an",   "the",  "of",    "in",     "on",    "at",    "to",      "for",      "is",  "it",   "my",
    "with", "and",  "or",   "as",    "by",     "be",    "this",  "that",    "these",    "those", "his", "her",
    "our",  "their", "paid", "critical", "key", "main", "new",  "old",     "active",   "former", "current"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Unicode properties from ICU rather than ASCII ranges, so accented letters such as "É" count as
// letters and capitals.
bool is_letter(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }
bool is_upper(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE); }

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(util::next_code_point(text, pos));
  return out;
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  for (const char32_t cp : cps) util::append_utf8(out, cp);
  return out;
}

// The checks every word but an inner name particle must pass; reports the
// number of letters of its core.
bool word_passes(std::string_view word, std::size_t& core_letters) {
  const std::u32string chars = code_points(word);
  for (const char32_t cp : chars) {
    // Letters, both apostrophe forms, hyphens and full stops may appear, as in "O'Brien" or "J.";
    // a digit, comma or bracket anywhere refuses the word.
    if (!is_letter(cp) && cp != U'\'' && cp != U'\u2019' && cp != U'-' && cp != U'.') return false;
  }
  // The core is the word less punctuation at its ends: "J." gives "J", while inner marks stay.
  std::u32string core = chars;
  while (!core.empty() && !is_letter(core.front())) core.erase(core.begin());
  while (!core.empty() && !is_letter(core.back())) core.pop_back();
  // A word of punctuation alone has an empty core and fails here. So does a word in a script
  // without capitals, since its first letter lacks the uppercase property.
  if (core.empty() || !is_upper(core.front())) return false;
  std::size_t letters = 0;
  bool has_non_upper_letter = false;
  for (const char32_t cp : core) {
    if (!is_letter(cp)) continue;
    ++letters;
    if (!is_upper(cp)) has_non_upper_letter = true;
  }
  // Refuses words all in capitals, such as "IBM", but lets a single initial through. "J.R." has
  // the core "J.R" with two capitals and no other letter, so it is refused.
  if (letters >= 2 && !has_non_upper_letter) return false;
  if (contains(kNotNameWords, util::to_lower(to_utf8(core)))) return false;
  // Set on success alone; after a refusal the caller's value is unchanged.
  core_letters = letters;
  return true;
}

}  // namespace

// Different names can share an id: "Node.js" and "NodeJS" of type Skill both give "skill-nodejs".
// Runs of "-" are not joined, so "C++ & Rust" gives "skill-c--rust".
std::string make_entity_id(std::string_view name, std::string_view entity_type) {
  std::string id = util::to_lower(entity_type) + "-";
  const std::string lowered = util::to_lower(name);
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(lowered, pos);
    if (cp == U' ' || cp == U'-') {
      id += '-';
    } else if (cp != U'.' && util::is_alphanumeric(cp)) {
      // Copies the character's own bytes from the lowered text, so a multi-byte letter stays
      // whole.
      id.append(lowered, start, pos - start);
    }
  }
  return id;
}

bool is_plausible_person_name(std::string_view candidate) {
  const auto words = util::split_white_space(util::trim(candidate));
  // Particles count towards the limit of four words.
  if (words.size() < 2 || words.size() > 4) return false;
  bool has_long_core = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool inner = i > 0 && i + 1 < words.size();
    // In "Anna van Berg" the middle word is skipped as a particle. In "van Berg" the same word is
    // first, goes to word_passes and fails for want of a capital.
    if (inner && contains(kParticles, util::to_lower(words[i]))) continue;
    std::size_t letters = 0;
    if (!word_passes(words[i], letters)) return false;
    if (letters >= 2) has_long_core = true;
  }
  // At least one checked word needs two letters or more, so "J. R." is refused although each
  // initial passes. Skipped particles do not count.
  if (!has_long_core) return false;
  return !contains(kPlaceholders, util::to_lower(util::trim(candidate)));
}

bool is_noise_name(std::string_view entity_type, std::string_view name) {
  const std::string_view trimmed = util::trim(name);
  // Counts characters, not bytes, so one accented letter is still too short; an empty or blank
  // name ends here too.
  if (util::char_count(trimmed) <= 1) return true;
  const std::string lowered = util::to_lower(trimmed);
  if (lowered == util::to_lower(entity_type)) return true;
  if (contains(kPlaceholders, lowered) || contains(kStopWords, lowered)) return true;
  // Persons are decided here, so the word scan below applies to other types.
  if (util::to_lower(entity_type) == "person") return !is_plausible_person_name(name);
  // Whole words are compared as written: "Tools for Teams" is noise, "Platform" is not, and a
  // capitalised "For" does not match.
  for (const auto word : util::split_white_space(trimmed)) {
    if (word == "for" || word == "at") return true;
  }
  return false;
}

}  // namespace db
