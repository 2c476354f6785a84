/*
 * Checks a document line by line against the facts cited in its HTML comments and reports the
 * findings as JSON. The text is split into lines that carry their citations, each citation is
 * resolved through the caller's lookup, and the facts found supply the numbers, dates, names and
 * titles the line is compared with. Findings gather in one shared list, from which the error and
 * warning counts are taken at the end. Names and titles are compared in a normalised,
 * space-delimited form, so both sides must pass through the same normalisation. The remaining
 * functions only extract citations, without looking up facts.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/facts/fact_check.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "db/graph/pattern_matcher.hpp"
#include "util/text.hpp"

namespace db::fact_check {

using util::Json;

namespace {

// One citation as written; without a version it refers to the fact in whatever state it is now and
// can't be stale.
struct FactCitation {
  std::string id;  // lower-cased
  std::optional<std::int64_t> version;
};

constexpr std::string_view kMonthPattern =
    "jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|oct(?:ober)?|"
    "nov(?:ember)?|dec(?:ember)?";

// The body match is non-greedy, so two markers on one line are read as two and the text between
// them survives.
const PatternMatcher& fact_comment_re() {
  static const PatternMatcher re(R"((?is)<!--\s*facts?\s*:(.*?)-->)");
  return re;
}
// "FACT-12ab@v3" gives the id "FACT-12ab" and the version digits "3"; the version part is
// optional.
const PatternMatcher& fact_id_re() {
  static const PatternMatcher re(R"((?i)(fact-[0-9a-f-]+)(?:@v(\d+))?)");
  return re;
}
// A comma after a number is matched with it, as in "2019,"; the commas are removed before numbers
// are compared.
const PatternMatcher& number_re() {
  static const PatternMatcher re(R"(\d[\d,]*(?:\.\d+)?)");
  return re;
}
const PatternMatcher& list_bullet_re() {
  static const PatternMatcher re(R"(^\s*(?:[-*+]|\d+[.)])\s+)");
  return re;
}
// The day is optional and not captured, so "March 2020" and "March 5, 2020" yield the same month
// and year.
const PatternMatcher& month_year_re() {
  static const PatternMatcher re("(?i)\\b(" + std::string(kMonthPattern) +
                                 ")\\b\\.?\\s+(?:\\d{1,2}(?:st|nd|rd|th)?,?\\s+)?(\\d{4})\\b");
  return re;
}
// Here the day is required, since this pattern serves to take it out; the dot after a short month
// is captured to be put back.
const PatternMatcher& month_day_year_re() {
  static const PatternMatcher re("(?i)\\b(" + std::string(kMonthPattern) +
                                 ")\\b(\\.?)\\s+\\d{1,2}(?:st|nd|rd|th)?,?\\s+(\\d{4})\\b");
  return re;
}

constexpr std::string_view kVerbatimKinds[] = {"role",      "license",    "project",      "employer",
                                               "education", "credential", "certification"};
constexpr std::string_view kVerbatimFieldKeys[] = {
    "employer", "company",  "organization", "org",    "client",     "institution",   "school", "university", "title",
    "job_title", "role",    "position",     "degree", "credential", "certification", "issuer", "project"};
constexpr std::string_view kTitleFieldKeys[] = {"title", "job_title", "role", "position"};
constexpr std::string_view kSeniorityWords[] = {
    "senior", "junior",        "sr",       "jr",       "principal", "lead",  "head",   "director",
    "vp",     "vice",          "associate", "assistant", "executive", "distinguished", "founding", "managing",
    "staff",  "chief",         "deputy",   "acting",   "global",    "interim", "group"};

constexpr const char* kLimits =
    "Checks citation validity, numbers and years, month+year dates, that a line citing a single fact states its "
    "employer/title/degree-style fields verbatim, and seniority words added to a stored title. It cannot catch other "
    "reworded claims that keep the same numbers and names, names or titles stored under field keys it doesn't "
    "recognise, or numbers written as words.";

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Replaces every match with `replacement(match)`.
template <typename Fn>
std::string replace_all(const PatternMatcher& re, std::string_view text, Fn replacement) {
  std::string out;
  std::size_t at = 0;
  for (const auto& m : re.find_all(text)) {
    out.append(text.substr(at, m.begin - at));
    out += replacement(m);
    at = m.end;
  }
  out.append(text.substr(at));
  return out;
}

// What one marker says, or all the markers of a line once they are merged.
struct Marker {
  std::vector<FactCitation> citations;
  bool no_fact = false;
};

Marker parse_fact_marker(std::string_view content) {
  Marker out;
  for (const auto& m : fact_id_re().find_all(content)) {
    FactCitation c{util::ascii_lower(*m.groups[0]), std::nullopt};
    if (m.groups.size() > 1 && m.groups[1]) {
      std::int64_t v = 0;
      const auto& digits = *m.groups[1];
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The version is set only if all digits fit in 64 bits; on overflow the citation stays but
      // counts as unversioned.
      if (ec == std::errc() && end == digits.data() + digits.size()) c.version = v;
    }
    out.citations.push_back(std::move(c));
  }
  const std::string trimmed = util::to_lower(util::trim(content));
  // Only a marker that holds nothing else counts, so "none, fact-1a" does not exempt its line.
  out.no_fact = trimmed == "none" || trimmed == "n/a";
  return out;
}

// A non-empty line after its markers are taken out, with the citations that apply to it.
struct DocumentLine {
  std::string text;
  std::vector<FactCitation> citations;
  std::uint64_t line = 0;
  bool heading = false;
  bool no_fact_needed = false;
};

// Markers are stripped from the text and kept beside it. A line holding nothing but markers adds
// its citations to the last line that had text, even across blank lines; before any such line they
// are dropped.
std::vector<DocumentLine> read_lines(std::string_view text) {
  std::vector<DocumentLine> lines;
  std::size_t start = 0;
  std::uint64_t number = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (nl != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
    // Blank and marker-only lines count too, so the reported number is the line's position in the
    // document.
    ++number;
    Marker marker;
    for (const auto& m : fact_comment_re().find_all(raw)) {
      Marker one = parse_fact_marker(m.groups[0].value_or(""));
      marker.citations.insert(marker.citations.end(), one.citations.begin(), one.citations.end());
      marker.no_fact = marker.no_fact || one.no_fact;
    }
    const std::string rest(util::trim(replace_all(fact_comment_re(), raw, [](const auto&) { return std::string(); })));
    if (!rest.empty()) {
      lines.push_back({rest, std::move(marker.citations), number, rest.front() == '#', marker.no_fact});
    } else if (!lines.empty()) {
      auto& last = lines.back();
      last.citations.insert(last.citations.end(), marker.citations.begin(), marker.citations.end());
      last.no_fact_needed = last.no_fact_needed || marker.no_fact;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Without this the "2." of a numbered list would be checked as a number, and a bullet would count
// as a word.
std::string without_bullet(std::string_view text) {
  const auto matches = list_bullet_re().find_all(text);
  if (matches.empty()) return std::string(text);
  return std::string(text.substr(0, matches[0].begin)) + std::string(text.substr(matches[0].end));
}

std::string remove_commas(std::string text) {
  std::erase(text, ',');
  return text;
}

// Numbers are compared as text without commas: "1,200" equals "1200", but "12.0" and "12" differ.
void add_numbers(std::string_view text, std::set<std::string>& out) {
  for (const auto& m : number_re().find_all(text)) out.insert(remove_commas(std::string(text.substr(m.begin, m.end - m.begin))));
}

std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : util::dump_json(v); }

// Cuts the month to three characters so that long and short forms agree: "September 5, 2021" and
// "Sep 2021" both give "sep 2021".
std::set<std::string> month_year_keys(std::string_view text) {
  std::set<std::string> out;
  for (const auto& m : month_year_re().find_all(text)) {
    std::string month = util::to_lower(*m.groups[0]);
    std::size_t pos = 0, count = 0;
    while (pos < month.size() && count < 3) {
      util::next_code_point(month, pos);
      ++count;
    }
    out.insert(month.substr(0, pos) + " " + *m.groups[1]);
  }
  return out;
}

bool has_letter(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (u_hasBinaryProperty(static_cast<UChar32>(util::next_code_point(text, pos)), UCHAR_ALPHABETIC)) return true;
  }
  return false;
}

// The (key, trimmed value) string fields of a fact whose key is listed.
template <std::size_t N>
std::vector<std::pair<std::string, std::string>> selected_pairs(const CheckedFact& fact,
                                                                const std::string_view (&keys)[N]) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!fact.fields.is_object()) return out;
  for (const auto& [key, value] : fact.fields.items()) {
    if (!value.is_string() || !listed(keys, util::to_lower(key))) continue;
    const std::string trimmed(util::trim(value.template get<std::string>()));
    // A value such as "--" normalises to a single space, which is found in every normalised line,
    // so values without a letter are skipped.
    if (!has_letter(trimmed)) continue;
    out.emplace_back(key, trimmed);
  }
  return out;
}

struct Issues {
  Json list = Json::array();
  void push(const char* severity, const char* type, const DocumentLine& line, std::string message,
            std::optional<std::string> fact_ref) {
    Json issue = Json::object();
    issue["severity"] = severity;
    issue["type"] = type;
    issue["line"] = line.line;
    issue["text"] = util::shorten_chars(line.text, 160);
    issue["message"] = std::move(message);
    issue["fact_ref"] = fact_ref ? Json(*fact_ref) : Json(nullptr);
    list.push_back(std::move(issue));
  }
};

// The summary of one distinct fact across the whole document, keyed by its id in the caller's map.
struct FactEntry {
  std::string status;
  std::optional<std::int64_t> cited_version;
  std::int64_t current_version = 0;
  bool stale = false;
};

std::size_t word_count(std::string_view text) { return util::split_white_space(text).size(); }

// Compares one line with the facts resolved for it. The supported set must already hold the
// numbers from the statements and fields of those facts; the cited list may be empty when none
// could be used.
void check_line_facts(const DocumentLine& line, const std::vector<CheckedFact>& cited,
                      const std::set<std::string>& supported, Issues& issues) {
  const std::string text1 = without_bullet(line.text);
  // Drops the day from full dates, so "Mar. 5, 2020" becomes "Mar. 2020" and the 5 is not looked
  // for in the facts.
  const std::string text2 = replace_all(month_day_year_re(), text1, [](const PatternMatcher::Match& m) {
    return m.groups[0].value_or("") + m.groups[1].value_or("") + " " + m.groups[2].value_or("");
  });
  std::set<std::string> numbers;
  add_numbers(text2, numbers);
  std::vector<std::string> unsupported;
  for (const auto& n : numbers) {
    if (!supported.contains(n)) unsupported.push_back(n);
  }
  // When the cited facts hold no number there is nothing to compare with, and the line is not
  // reported.
  if (!unsupported.empty() && !supported.empty()) {
    issues.push("error", "unsupported_number", line,
                "Number(s) " + fmt::format("{}", fmt::join(unsupported, ", ")) +
                    " appear here but in none of the facts cited for this line. Fix the number to match the fact, or "
                    "cite the fact that supports it.",
                std::nullopt);
  }
  if (!cited.empty()) {
    std::set<std::string> fact_dates;
    for (const auto& f : cited) {
      fact_dates.merge(month_year_keys(f.statement));
      if (f.fields.is_object()) {
        for (const auto& [k, v] : f.fields.items()) {
          if (v.is_string()) fact_dates.merge(month_year_keys(v.get_ref<const std::string&>()));
        }
      }
    }
    std::vector<std::string> bad_dates;
    for (const auto& key : month_year_keys(text2)) {
      // Reported only when the year itself is supported; other years are left to the number check.
      // If a fact says "2019 to March 2020", the line "March 2019" passes on its number, but "mar
      // 2019" is not among the fact's dates.
      if (!fact_dates.contains(key) && supported.contains(key.substr(key.find(' ') + 1))) bad_dates.push_back(key);
    }
    if (!bad_dates.empty()) {
      issues.push("error", "unsupported_date", line,
                  "Date(s) " + fmt::format("{}", fmt::join(bad_dates, ", ")) +
                      " appear here but the cited facts don't state that month and year together. Use the dates "
                      "exactly as the fact gives them.",
                  std::nullopt);
    }
  }
  const std::string normalised = normalize_for_match(line.text);
  // With several facts cited, a line need not carry the names of each, so this applies to a single
  // one.
  if (cited.size() == 1 && listed(kVerbatimKinds, cited[0].kind)) {
    std::vector<std::string> unmatched;
    for (const auto& [key, value] : selected_pairs(cited[0], kVerbatimFieldKeys)) {
      if (normalised.find(normalize_for_match(value)) == std::string::npos) unmatched.push_back(key + " '" + value + "'");
    }
    if (!unmatched.empty()) {
      issues.push("error", "field_not_verbatim", line,
                  "This line cites " + cited[0].id + " but doesn't contain its exact " + fmt::format("{}", fmt::join(unmatched, " and ")) +
                      ". Write names and titles exactly as the fact stores them (case and punctuation aside).",
                  std::nullopt);
    }
  }
  for (const auto& fact : cited) {
    for (const auto& [key, value] : selected_pairs(fact, kTitleFieldKeys)) {
      const std::string needle = normalize_for_match(value);
      std::vector<std::string> words_before;
      bool all_inflated = true;
      // The needle has a space at both ends, so it matches whole words only. For the title
      // "Engineer" and the line "Senior Engineer", " engineer " is found at 7 in " senior engineer
      // ", and the word before it is "senior".
      for (auto at = normalised.find(needle); at != std::string::npos;
           at = normalised.find(needle, at + needle.size())) {
        const std::string_view before = std::string_view(normalised).substr(0, at);
        const auto space = before.rfind(' ');
        const std::string word(space == std::string_view::npos ? before : before.substr(space + 1));
        words_before.push_back(word);
        // One occurrence without a seniority word in front, or at the start of the line, clears
        // the title for the whole line.
        if (word.empty() || !listed(kSeniorityWords, word)) all_inflated = false;
      }
      if (!words_before.empty() && all_inflated) {
        issues.push("error", "title_inflation", line,
                    "The " + key + " '" + value + "' appears here as '" + words_before[0] + " " + value +
                        "', which adds a seniority word the fact doesn't state.",
                    std::nullopt);
      }
    }
  }
}

}  // namespace

// Lower-cases each run of letters and digits and puts one space around it: "Acme, Inc." becomes "
// acme inc ". The outer spaces let a plain substring search respect word boundaries. Text without
// any such run gives a single space, never an empty string.
std::string normalize_for_match(std::string_view text) {
  std::string out = " ";
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    out += util::to_lower(run);
    out += ' ';
    run.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (util::is_alphanumeric(cp)) {
      run.append(text.substr(start, pos - start));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

Json check_document_against_facts(std::string_view raw_text, const FactLookup& lookup) {
  const std::string text = util::lossy_utf8(raw_text);
  Issues issues;
  std::map<std::string, FactEntry> entries;
  std::uint64_t claim_lines = 0, cited_lines = 0, uncited_claims = 0;
  for (const auto& line : read_lines(text)) {
    // A heading is a claim only if it contains a digit; any other line is one from four words up,
    // not counting its bullet.
    const bool claim = line.heading ? std::any_of(line.text.begin(), line.text.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; })
                                    : word_count(without_bullet(line.text)) > 3;
    if (claim) {
      ++claim_lines;
      if (line.citations.empty() && !line.no_fact_needed) {
        issues.push("warning", "uncited_claim", line,
                    "This line makes a claim but cites no fact. Cite the fact(s) it comes from, or remove the line. "
                    "(Use <!-- facts: none --> for lines that legitimately need no fact, like a name or contact line.)",
                    std::nullopt);
        ++uncited_claims;
      }
    }
    if (line.citations.empty()) continue;
    ++cited_lines;
    std::set<std::string> supported;
    std::vector<CheckedFact> cited;
    for (const auto& citation : line.citations) {
      const auto fact = lookup(citation.id);
      if (!fact) {
        issues.push("error", "missing_fact", line,
                    "Cited fact '" + citation.id + "' does not exist (it may have been deleted).", citation.id);
        // Facts that are missing or inaccessible support nothing: they reach neither the
        // comparison nor the list of facts in the result.
        continue;
      }
      if (fact->status == "inaccessible") {
        issues.push("error", "inaccessible_fact", line,
                    "Cited fact " + citation.id +
                        " is in a fact domain this agent has not been granted, so it can't be checked or used.",
                    citation.id);
        continue;
      }
      // Numbers are pooled over all facts the line cites, so each number needs support from just
      // one of them.
      add_numbers(fact->statement, supported);
      if (fact->fields.is_object()) {
        for (const auto& [k, v] : fact->fields.items()) add_numbers(value_text(v), supported);
      }
      const std::string ref = citation.version ? fact->id + "@v" + std::to_string(*citation.version) : fact->id;
      // Any difference counts, including a cited version higher than the current one.
      const bool stale = citation.version && *citation.version != fact->version;
      // The first citation of a fact fixes the version shown in the result; later ones can only
      // turn the stale flag on.
      if (auto it = entries.find(fact->id); it == entries.end()) {
        entries[fact->id] = {fact->status, citation.version, fact->version, stale};
      } else if (stale) {
        it->second.stale = true;
      }
      if (fact->status == "rejected") {
        issues.push("error", "rejected_fact", line,
                    "Cited fact " + ref + " was rejected by the user and must not be used.", ref);
      } else if (fact->status == "user_confirmed") {
        if (fact->disputed) {
          issues.push("warning", "disputed_fact", line,
                      "Cited fact " + ref +
                          " is disputed: another source disagrees and the user hasn't decided which is right. Avoid "
                          "relying on it, or tell the user this line is unsettled.",
                      ref);
        }
      } else {
        issues.push("error", "unconfirmed_fact", line, "Cited fact " + ref + " has not been confirmed by the user yet.",
                    ref);
      }
      if (stale) {
        issues.push("warning", "stale_citation", line,
                    "Cited " + ref + " but the fact is now at v" + std::to_string(fact->version) +
                        " — its wording or values were edited since this was written. Re-check this line against the "
                        "current fact: " + util::shorten_chars(fact->statement, 160),
                    ref);
      }
      // Rejected and unconfirmed facts are kept too, so the line's wording is still compared after
      // their status was reported.
      cited.push_back(*fact);
    }
    check_line_facts(line, cited, supported, issues);
  }
  std::uint64_t errors = 0, warnings = 0;
  for (const auto& issue : issues.list) ++(issue["severity"] == "error" ? errors : warnings);
  Json out = Json::object();
  // A warning alone is enough to make this false.
  out["ok"] = issues.list.empty();
  Json summary = Json::object();
  summary["claim_lines"] = claim_lines;
  summary["cited_lines"] = cited_lines;
  summary["uncited_claims"] = uncited_claims;
  summary["distinct_facts_cited"] = entries.size();
  summary["errors"] = errors;
  summary["warnings"] = warnings;
  out["summary"] = std::move(summary);
  out["issues"] = std::move(issues.list);
  Json facts = Json::array();
  // The map is ordered by id, so the facts come out sorted and not in order of citation.
  for (const auto& [id, e] : entries) {
    Json entry = Json::object();
    entry["id"] = id;
    entry["status"] = e.status;
    entry["cited_version"] = e.cited_version ? Json(*e.cited_version) : Json(nullptr);
    entry["current_version"] = e.current_version;
    entry["stale"] = e.stale;
    facts.push_back(std::move(entry));
  }
  out["facts"] = std::move(facts);
  out["limits"] = kLimits;
  return out;
}

// Searches the text as a whole, so a marker spread over several lines is read as well. Ids are
// lower-cased and repeats collapse, whatever version they name.
std::set<std::string> cited_fact_ids(std::string_view raw) {
  const std::string text = util::lossy_utf8(raw);
  std::set<std::string> out;
  for (const auto& m : fact_comment_re().find_all(text)) {
    for (auto& c : parse_fact_marker(m.groups[0].value_or("")).citations) out.insert(c.id);
  }
  return out;
}

std::set<std::string> cited_fact_refs(std::string_view raw) {
  const std::string text = util::lossy_utf8(raw);
  std::set<std::string> out;
  for (const auto& m : fact_comment_re().find_all(text)) {
    for (auto& c : parse_fact_marker(m.groups[0].value_or("")).citations) {
      // Versions stay apart here: "fact-1a" and "fact-1a@v2" are two entries.
      out.insert(c.version ? c.id + "@v" + std::to_string(*c.version) : c.id);
    }
  }
  return out;
}

// True for any marker, including one that only says "none".
bool contains_fact_marker(std::string_view raw) { return !fact_comment_re().find_all(util::lossy_utf8(raw)).empty(); }

}  // namespace db::fact_check
