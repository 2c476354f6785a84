#pragma once
// Checks a document an agent generated from the user's facts, line by line,
// against the facts each line cites in "<!-- facts: fact-...@vN -->" markers:
// citations of missing, unreachable, rejected, unconfirmed, disputed or
// since-edited facts; numbers and month-year dates no cited fact states;
// names and titles not written as stored; seniority words added to a title;
// claims that cite nothing. Pure: the caller supplies the lookup.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace db::fact_check {

struct CheckedFact {
  std::string id;
  std::string status;  // "inaccessible" for a fact outside the reader's domains
  std::string statement;
  util::Json fields = util::Json::object();
  std::string kind;
  std::int64_t version = 0;
  bool disputed = false;
};

using FactLookup = std::function<std::optional<CheckedFact>(const std::string& id)>;

util::Json check_document_against_facts(std::string_view text, const FactLookup& lookup);

// Distinct cited ids (lower-cased) and references ("<id>@v<n>" or the id) of
// every marker in the whole text, in byte order.
std::set<std::string> cited_fact_ids(std::string_view text);
std::set<std::string> cited_fact_refs(std::string_view text);
bool contains_fact_marker(std::string_view text);

// For tests: not for other modules.
// The matching form: " " and each run of letters and digits lower-cased, each
// followed by " ".
std::string normalize_for_match(std::string_view text);

}  // namespace db::fact_check
