#pragma once
// Checks one generated document against the stored facts as one reader may
// see them: an agent its granted domains, the user everything.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db::facts {

// `domains`: the reader's grants ("*" for all); nothing means the user.
// `derived`: whether the document is flagged as derived; when it is not, the
// result starts with a warning to flag it.
DbResult<util::Json> verify_document_claims(const std::string& db_path, std::string_view text, bool derived,
                                            const std::optional<std::vector<std::string>>& domains);

}  // namespace db::facts
