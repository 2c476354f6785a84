/*
 * Checks a document's text against the facts it cites. The cited facts are first loaded into a
 * table, and the checker then asks for them through a lookup into that table. Its JSON result
 * gains the derived flag and, for a document not marked derived, one more warning.
 */
#include "db/facts/fact_verification.hpp"

#include <map>

#include "db/facts/fact_check.hpp"
#include "db/facts/fact_domains.hpp"
#include "db/facts/facts.hpp"
#include "util/expected.hpp"

namespace db::facts {

using util::Json;

DbResult<Json> verify_document_claims(const std::string& db_path, std::string_view text, bool derived,
                                      const std::optional<std::vector<std::string>>& domains) {
  auto conn = VTRY(open_db(db_path));
  std::map<std::string, fact_check::CheckedFact> table;
  for (const auto& id : fact_check::cited_fact_ids(text)) {
    auto fact = VTRY(load_fact(conn, id));
    // An id without a stored fact stays out of the table, so the lookup below answers nothing for
    // it.
    if (!fact) continue;
    if (!domains || domain_granted(*domains, fact->domain)) {
      table[id] = {fact->id, fact->status, fact->statement, fact->fields, fact->kind, fact->version, fact->disputed};
    } else {
      // A fact outside the granted domains keeps only its id and this status: the checker can tell
      // it from a missing one, while its statement, fields and kind are withheld.
      table[id] = {fact->id, "inaccessible", "", Json::object(), "", 0, false};
    }
  }
  Json result = fact_check::check_document_against_facts(text, [&](const std::string& id) {
    auto it = table.find(id);
    return it == table.end() ? std::optional<fact_check::CheckedFact>() : it->second;
  });
  result["derived"] = derived;
  if (!derived) {
    Json warning = Json::object();
    warning["severity"] = "warning";
    warning["type"] = "not_flagged_derived";
    warning["line"] = 0;
    warning["text"] = "";
    warning["message"] =
        "This document is not flagged as derived, so future searches will treat it as source material. Call "
        "set_document_provenance with provenance 'derived'.";
    warning["fact_ref"] = nullptr;
    result["issues"].insert(result["issues"].begin(), std::move(warning));
    auto& warnings = result["summary"]["warnings"];
    // Keeps the summary in step with the issue just added: 2 becomes 3, and a count that is not an
    // integer is taken as 0 and becomes 1.
    warnings = (warnings.is_number_integer() ? warnings.get<std::int64_t>() : 0) + 1;
    // This warning alone is enough to make the result not ok, whatever the checker found.
    result["ok"] = false;
  }
  return result;
}

}  // namespace db::facts
